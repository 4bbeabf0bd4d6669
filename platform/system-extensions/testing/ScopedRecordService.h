#pragma once

#include <string>

#include "platform/system-extensions/SystemExtensionRecordService.h"

namespace qm::test {

// The system's record service of the extensions in the test's own process,
// under the system root in force, for the lifetime of the object: what a
// machine's daemon does for the requests a test submits. Its lines are
// dropped.
class ScopedRecordService {
  public:
    explicit ScopedRecordService(sysext::RecordService::Checks checks = quiet())
        : service_(withQuietLog(checks)) {
        service_.listen();
    }
    sysext::RecordService& service() { return service_; }

  private:
    static sysext::RecordService::Checks quiet() { return {}; }
    static sysext::RecordService::Checks withQuietLog(sysext::RecordService::Checks checks) {
        if (!checks.log) checks.log = [](const std::string&) {};
        return checks;
    }
    sysext::RecordService service_;
};

}  // namespace qm::test
