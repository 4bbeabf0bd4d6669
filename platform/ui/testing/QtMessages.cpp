/*
 * Collects Qt's messages by replacing the process-wide handler and putting the former one back on
 * destruction. The handler must be a plain function without captures, so the lines live in a
 * shared static list, guarded by a mutex because any thread may log.
 */
#include "platform/ui/testing/QtMessages.h"

#include <QString>
#include <mutex>

namespace qm::test {

namespace {

std::mutex& messagesMutex() {
    static std::mutex instance;
    return instance;
}

std::vector<std::string>& messageLines() {
    static std::vector<std::string> instance;
    return instance;
}

}  // namespace

QtMessages::QtMessages() {
    {
        const std::lock_guard lock(messagesMutex());
        messageLines().clear();
    }
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        const std::lock_guard lock(messagesMutex());
        messageLines().push_back(text.toStdString());
    });
}

QtMessages::~QtMessages() {
    qInstallMessageHandler(previous_);
}

std::vector<std::string> QtMessages::said() const {
    const std::lock_guard lock(messagesMutex());
    return messageLines();
}

}  // namespace qm::test
