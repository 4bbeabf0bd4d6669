/*
 * Gathers log lines in one string and hands them to the log file as a batch. One mutex covers the
 * text, the line count and the deadline, which change together.
 */
#include "shared/base/CachedLogger.h"

namespace qm {

namespace {
constexpr auto writeInterval = std::chrono::seconds(60);
constexpr int64_t linesPerBatch = 1000;
}  // namespace

CachedLogger::CachedLogger(std::string logFileName, bool useUserLibrary, bool resetLog,
                           Collaborators collaborators)
    : BaseLogger(std::move(logFileName), useUserLibrary, resetLog, std::move(collaborators)),
      logCacheNextWrite_(clock()->now() + writeInterval) {}

void CachedLogger::writeLine(const std::string& line) {
    std::lock_guard lock(cacheWriteLock_);
    flushCacheIfNeeded();
    logCache_ += line;
    ++logCacheCount_;
}

void CachedLogger::flushCacheIfNeeded() {
    const auto now = clock()->now();
    if (logCacheCount_ < linesPerBatch && now < logCacheNextWrite_) return;
    logCacheNextWrite_ = now + writeInterval;
    file()->writeDirectly(logCache_);
    logCacheCount_ = 0;
    logCache_.clear();
}

}  // namespace qm
