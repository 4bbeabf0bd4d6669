#pragma once

#include <string>

#include "platform/network-extension/NEConfigurationService.h"

namespace qm::test {

// The system's filter configuration service in the test's own process, under
// the system root in force, for the lifetime of the object: what a machine's
// daemon does for the managers a test makes. Its lines are dropped.
class ScopedConfigurationService {
  public:
    explicit ScopedConfigurationService(ne::ConfigurationService::Checks checks = quiet())
        : service_(checks) {
        service_.listen();
    }
    ne::ConfigurationService& service() { return service_; }

  private:
    static ne::ConfigurationService::Checks quiet() {
        return {nullptr, nullptr, [](const std::string&) {}};
    }
    ne::ConfigurationService service_;
};

}  // namespace qm::test
