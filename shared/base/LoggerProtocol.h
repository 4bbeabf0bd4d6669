#pragma once

#include <string>

namespace qm {

// The logger every component of a program writes through (Logger::shared()).
// Each level has a one-argument form, which writes to the file as well, and a
// form that says whether the line goes to the file; the system log always
// gets the message. Debug messages go nowhere.
class LoggerProtocol {
  public:
    virtual ~LoggerProtocol() = default;

    void debug(const std::string& message) { debug(message, true); }
    virtual void debug(const std::string& message, bool writeToFile) = 0;
    void error(const std::string& message) { error(message, true); }
    virtual void error(const std::string& message, bool writeToFile) = 0;
    void warning(const std::string& message) { warning(message, true); }
    virtual void warning(const std::string& message, bool writeToFile) = 0;
    void info(const std::string& message) { info(message, true); }
    virtual void info(const std::string& message, bool writeToFile) = 0;
};

}  // namespace qm
