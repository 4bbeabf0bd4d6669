#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/root/SystemLog.h"
#include "shared/base/BaseLogger.h"
#include "shared/foundation/QMTimeZoneRules.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::test {

// A logger's collaborators on a temporary system root: a manual clock and a
// system log that keeps its entries.
class LoggerFixture : public ::testing::Test {
  protected:
    BaseLogger::Collaborators collaborators(BaseLogger::BirthTimeReader birthTime = nullptr) {
        return {clock, systemLog,
                birthTime ? std::move(birthTime) : BaseLogger::BirthTimeReader(&BaseLogger::statxBirthTime)};
    }
    // The system zone the loggers take, under the temporary root.
    std::string stamp() const { return QMTimeZoneRules::system().format(clock->now()); }
    static std::string readFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    TemporarySystemRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SystemLogCapture> systemLog = std::make_shared<SystemLogCapture>();
    std::string logPath = (root.path() / "Library/Logs/Quillmark/Quillmark-Agent.log").string();
};

}  // namespace qm::test
