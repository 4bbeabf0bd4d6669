#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm {

// A failure of the SQLite wrapper: its case and SQLite's message.
// what() (errorDescription) is the case's prefix followed by the message.
class QMSQLiteDatabaseError : public Error {
  public:
    enum class Kind { initError, execError, prepareError };

    QMSQLiteDatabaseError(Kind kind, std::string message);

    static QMSQLiteDatabaseError initError(std::string message) {
        return {Kind::initError, std::move(message)};
    }
    static QMSQLiteDatabaseError execError(std::string message) {
        return {Kind::execError, std::move(message)};
    }
    static QMSQLiteDatabaseError prepareError(std::string message) {
        return {Kind::prepareError, std::move(message)};
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return what(); }

    bool operator==(const QMSQLiteDatabaseError& other) const {
        return kind_ == other.kind_ && message_ == other.message_;
    }

  private:
    Kind kind_;
    std::string message_;
};

}  // namespace qm
