#include "platform/security/codesign/QMByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {

bool QMByteSource::read(uint64_t offset, std::span<uint8_t> destination) const {
    const uint64_t total = size();
    if (offset > total || destination.size() > total - offset) return false;
    return destination.empty() || readInside(offset, destination);
}

std::optional<std::vector<uint8_t>> QMByteSource::bytes(uint64_t offset, uint64_t length) const {
    const uint64_t total = size();
    if (offset > total || length > total - offset) return std::nullopt;
    std::vector<uint8_t> result(static_cast<std::size_t>(length));
    if (!read(offset, result)) return std::nullopt;
    return result;
}

bool QMMemoryByteSource::readInside(uint64_t offset, std::span<uint8_t> destination) const {
    std::memcpy(destination.data(), data_.data() + offset, destination.size());
    return true;
}

std::unique_ptr<QMFileByteSource> QMFileByteSource::open(const std::string& path, bool followLinkAtName) {
    // Non-blocking so that a named pipe at the path cannot hold the caller;
    // it is refused below as no regular file.
    UniqueFd descriptor(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinkAtName ? 0 : O_NOFOLLOW)));
    if (!descriptor) return nullptr;
    return ofOwnDescriptor(std::move(descriptor));
}

std::unique_ptr<QMFileByteSource> QMFileByteSource::ofDescriptor(int descriptor) {
    // A duplicate, so that the source may close its own; reads are by
    // position, so the caller's offset stays where it is.
    UniqueFd duplicate(descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return nullptr;
    return ofOwnDescriptor(std::move(duplicate));
}

std::unique_ptr<QMFileByteSource> QMFileByteSource::ofOwnDescriptor(UniqueFd descriptor) {
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    return std::unique_ptr<QMFileByteSource>(
        new QMFileByteSource(std::move(descriptor), static_cast<uint64_t>(status.st_size), status.st_uid));
}

bool QMFileByteSource::keptItsSize() const {
    struct stat status {};
    return ::fstat(descriptor_.get(), &status) == 0 && static_cast<uint64_t>(status.st_size) == size_;
}

bool QMFileByteSource::readInside(uint64_t offset, std::span<uint8_t> destination) const {
    std::size_t done = 0;
    while (done < destination.size()) {
        const ssize_t count = ::pread(descriptor_.get(), destination.data() + done, destination.size() - done,
                                      static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        // A file that shrank since it was opened ends the read like an error.
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace qm
