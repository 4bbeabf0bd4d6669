#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "agent/endpoint-security/QMESLazy.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"

namespace qm {

// A file as a message names it, read out of the facility's file record on
// first use. It does not own the record: whoever holds a QMESFile built from a
// message keeps that message alive while using it.
class QMESFile {
  public:
    explicit QMESFile(const es_file_t* esFile);
    // A file that does not exist yet or whose path was put together.
    QMESFile(std::string path, bool pathTruncated, uint16_t mode, int64_t size);

    QMESFile(const QMESFile&) = delete;
    QMESFile& operator=(const QMESFile&) = delete;

    const std::string& path() const;
    void setPath(std::string path);
    bool pathTruncated() const;
    void setPathTruncated(bool pathTruncated);
    uint16_t mode() const;
    void setMode(uint16_t mode);
    int64_t size() const;
    void setSize(int64_t size);

    const es_file_t* esFile() const { return esFile_; }
    // The status the sender took of the file it names; none for a file put
    // together here.
    const es_stat_t* status() const { return esFile_ ? &esFile_->stat : nullptr; }

    // Whether `opened`, an fstat of a descriptor, is the file `named` records:
    // device, inode, size and modification and status-change times all
    // alike. A file written over, renamed over, exchanged or linked in since
    // the message was sent differs in one of them; a change of its mode or
    // owners moves its status-change time. Numbers only, since every
    // decision asks it.
    static bool isNamedFile(const es_stat_t& named, const struct stat& opened) {
        return named.st_ino == opened.st_ino && named.st_dev == opened.st_dev &&
               named.st_size == static_cast<int64_t>(opened.st_size) &&
               named.st_mtimespec.tv_nsec == opened.st_mtim.tv_nsec &&
               named.st_mtimespec.tv_sec == opened.st_mtim.tv_sec &&
               named.st_ctimespec.tv_nsec == opened.st_ctim.tv_nsec &&
               named.st_ctimespec.tv_sec == opened.st_ctim.tv_sec;
    }

  private:
    QMESLazy<std::string> path_;
    QMESLazy<bool> pathTruncated_;
    QMESLazy<uint16_t> mode_;
    QMESLazy<int64_t> size_;
    const es_file_t* const esFile_;
};

// The NUL-terminated text of a token, empty when the token has no data.
inline std::string esText(const es_string_token_t& token) {
    return token.data ? std::string(token.data) : std::string();
}

}  // namespace qm
