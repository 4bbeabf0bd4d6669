/*
 * Wraps a C stream so that a handle exists only around a successfully opened file, which lets the
 * destructor and the writes use the stream without a null check. Failed opens and short writes go
 * to the system log; a write tells its caller nothing.
 */
#include "shared/base/QMFileHandle.h"

#include <syslog.h>

#include <cstring>

namespace qm {

std::unique_ptr<QMFileHandle> QMFileHandle::open(const std::string& path, const char* mode,
                                                 std::shared_ptr<SystemLog> systemLog) {
    FILE* file = std::fopen(path.c_str(), mode);
    if (!file) {
        systemLog->write(LOG_ERR, "Quillmark [ERROR] Failed to open log file " + path);
        return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<QMFileHandle>(new QMFileHandle(file, std::move(systemLog)));
}

std::unique_ptr<QMFileHandle> QMFileHandle::appendingAtPath(const std::string& path,
                                                            std::shared_ptr<SystemLog> systemLog) {
    return open(path, "a", std::move(systemLog));
}

std::unique_ptr<QMFileHandle> QMFileHandle::readingAtPath(const std::string& path,
                                                          std::shared_ptr<SystemLog> systemLog) {
    return open(path, "rb", std::move(systemLog));
}

QMFileHandle::~QMFileHandle() {
    // fclose also writes out what is still buffered, so text written without a later flush is
    // passed on here.
    std::fclose(filePointer_);
}

void QMFileHandle::write(const std::string& text) {
    write(text.c_str());
}

void QMFileHandle::write(const char* cString) {
    const std::size_t length = std::strlen(cString);
    // With an item size of 1 the result counts bytes and can be compared with the length.
    if (std::fwrite(cString, 1, length, filePointer_) != length) {
        systemLog_->write(LOG_ERR, "Quillmark [ERROR] Failed to write to log file");
    }
}

void QMFileHandle::flush() {
    std::fflush(filePointer_);
}

}  // namespace qm
