#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/root/SystemLog.h"

namespace qm {

// A C stream that is closed with its handle. Opening and short writes are
// reported to the system log, since the file they concern is often the log
// itself. Writes do not flush: callers flush once per line or batch.
class QMFileHandle {
  public:
    // None when fopen fails ("Failed to open log file <path>" goes to the
    // system log).
    static std::unique_ptr<QMFileHandle> open(const std::string& path, const char* mode,
                                              std::shared_ptr<SystemLog> systemLog = currentSystemLog());
    static std::unique_ptr<QMFileHandle> appendingAtPath(
        const std::string& path, std::shared_ptr<SystemLog> systemLog = currentSystemLog());
    static std::unique_ptr<QMFileHandle> readingAtPath(
        const std::string& path, std::shared_ptr<SystemLog> systemLog = currentSystemLog());

    ~QMFileHandle();
    QMFileHandle(const QMFileHandle&) = delete;
    QMFileHandle& operator=(const QMFileHandle&) = delete;

    // The text's bytes up to its first NUL, in one fwrite.
    void write(const std::string& text);
    void write(const char* cString);
    void flush();

    FILE* filePointer() const { return filePointer_; }

  private:
    QMFileHandle(FILE* filePointer, std::shared_ptr<SystemLog> systemLog)
        : filePointer_(filePointer), systemLog_(std::move(systemLog)) {}

    FILE* filePointer_;
    std::shared_ptr<SystemLog> systemLog_;
};

}  // namespace qm
