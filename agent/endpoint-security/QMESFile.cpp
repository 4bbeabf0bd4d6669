/*
 * Reads a file's path, truncation flag, mode and size from the facility's record when each is
 * first asked for, then keeps them. A value set beforehand takes the record's place.
 */
#include "agent/endpoint-security/QMESFile.h"

#include <utility>

namespace qm {

QMESFile::QMESFile(const es_file_t* esFile) : esFile_(esFile) {}

// Setting all four fields here means the getters find them ready and never consult the null
// record.
QMESFile::QMESFile(std::string path, bool pathTruncated, uint16_t mode, int64_t size) : esFile_(nullptr) {
    path_.set(std::move(path));
    pathTruncated_.set(pathTruncated);
    mode_.set(mode);
    size_.set(size);
}

const std::string& QMESFile::path() const {
    // Without a record, an unset field reads as empty.
    return path_.get([this] { return esFile_ ? esText(esFile_->path) : std::string(); });
}

void QMESFile::setPath(std::string path) {
    path_.set(std::move(path));
}

bool QMESFile::pathTruncated() const {
    return pathTruncated_.get([this] { return esFile_ && esFile_->path_truncated; });
}

void QMESFile::setPathTruncated(bool pathTruncated) {
    pathTruncated_.set(pathTruncated);
}

uint16_t QMESFile::mode() const {
    return mode_.get([this] { return esFile_ ? esFile_->stat.st_mode : uint16_t{0}; });
}

void QMESFile::setMode(uint16_t mode) {
    mode_.set(mode);
}

int64_t QMESFile::size() const {
    return size_.get([this] { return esFile_ ? esFile_->stat.st_size : int64_t{0}; });
}

void QMESFile::setSize(int64_t size) {
    size_.set(size);
}

}  // namespace qm
