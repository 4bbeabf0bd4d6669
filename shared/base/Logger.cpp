/*
 * Holds the process's logger, the settings for making it on first use, and a separate logger
 * pointer for each thread, which shared() prefers when it is set. ThreadScoped swaps that pointer
 * and later puts the previous one back, so nested scopes must end in the reverse order of their
 * making.
 */
#include "shared/base/Logger.h"

#include <mutex>
#include <utility>

#include "shared/base/BaseLogger.h"

namespace qm {

namespace {

struct FirstUseSettings {
    std::mutex mutex;
    std::string logFileName = "Quillmark.log";
    bool useUserLibrary = false;
};

FirstUseSettings& settings() {
    // Made on the first call, so it is ready even when another file's static initialisation logs.
    static FirstUseSettings instance;
    return instance;
}

ProcessWide<LoggerProtocol>& slot() {
    static ProcessWide<LoggerProtocol> instance([]() -> std::shared_ptr<LoggerProtocol> {
        return std::make_shared<BaseLogger>(Logger::logFileName(), Logger::useUserLibrary(), false);
    });
    return instance;
}

thread_local std::shared_ptr<LoggerProtocol> loggerOfThread;

}  // namespace

std::shared_ptr<LoggerProtocol> Logger::shared() {
    if (loggerOfThread) return loggerOfThread;
    return slot().get();
}

std::shared_ptr<LoggerProtocol> Logger::processShared() {
    return slot().get();
}

std::shared_ptr<LoggerProtocol> Logger::threadLogger() {
    return loggerOfThread;
}

void Logger::setShared(std::shared_ptr<LoggerProtocol> logger) {
    slot().exchange(std::move(logger));
}

std::string Logger::logFileName() {
    std::lock_guard lock(settings().mutex);
    // The copy is made before the lock is released, so a caller holds no reference into the shared
    // settings.
    return settings().logFileName;
}

void Logger::setLogFileName(std::string name) {
    std::lock_guard lock(settings().mutex);
    settings().logFileName = std::move(name);
}

bool Logger::useUserLibrary() {
    std::lock_guard lock(settings().mutex);
    return settings().useUserLibrary;
}

void Logger::setUseUserLibrary(bool useUserLibrary) {
    std::lock_guard lock(settings().mutex);
    settings().useUserLibrary = useUserLibrary;
}

Logger::Scoped::Scoped(std::shared_ptr<LoggerProtocol> logger)
    : ProcessWide<LoggerProtocol>::Scoped(slot(), std::move(logger)) {}

Logger::ThreadScoped::ThreadScoped(std::shared_ptr<LoggerProtocol> logger)
    : previous_(std::exchange(loggerOfThread, std::move(logger))) {}

Logger::ThreadScoped::~ThreadScoped() {
    loggerOfThread = std::move(previous_);
}

}  // namespace qm
