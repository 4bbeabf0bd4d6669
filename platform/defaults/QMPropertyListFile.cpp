#include "platform/defaults/QMPropertyListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"

namespace qm::propertylist {
namespace {

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

namespace {

// The bytes of the regular file at `path`, up to `maximumBytes`; none with
// `status` saying why.
std::optional<std::string> readBytes(const std::string& path, std::size_t maximumBytes,
                                     FileReadStatus& status, uid_t* owner = nullptr) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the reader.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        status = errno == ENOENT ? FileReadStatus::missing : FileReadStatus::refused;
        return std::nullopt;
    }
    status = FileReadStatus::refused;
    struct stat fileStatus {};
    if (::fstat(file.get(), &fileStatus) != 0 || !S_ISREG(fileStatus.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(fileStatus.st_size) > maximumBytes) return std::nullopt;
    if (owner) *owner = fileStatus.st_uid;

    std::string bytes;
    bytes.resize(static_cast<std::size_t>(fileStatus.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) return std::nullopt;  // grew past what it said while being read
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

FileRead readFile(const std::string& path, std::size_t maximumBytes) {
    FileRead result;
    const auto bytes = readBytes(path, maximumBytes, result.status);
    if (!bytes) return result;
    result.tree = parse(*bytes);
    if (result.tree) result.status = FileReadStatus::read;
    return result;
}

ListFileRead readListFile(const std::string& path, std::size_t maximumBytes,
                          std::optional<SharedReadHold>* ownersHold) {
    ListFileRead result;
    uid_t owner = kUnknownListOwner;
    const auto bytes = readBytes(path, maximumBytes, result.status, &owner);
    if (!bytes) return result;
    result.list = read(*bytes, nullptr, ownersHold ? &ownersHold->emplace(owner) : nullptr);
    if (result.list) result.status = FileReadStatus::read;
    return result;
}

int writeBytesAtomically(std::string_view bytes, const std::string& path, mode_t mode) {
    std::string temporary = parentFolder(path) + "/.plist-XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) return errno;
    const auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return code;
    };
    // The mode is set before a byte is written, so a secret never sits in a
    // file that others may read.
    if (::fchmod(file.get(), mode) != 0) return fail(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return fail(errno);
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(file.get()) != 0) return fail(errno);
    // A failed close may be a write failing late; the old file then stays.
    if (::close(file.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    return 0;
}

int writeFileAtomically(plist_t root, const std::string& path, mode_t mode) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    const UniqueHandle<char, plist_to_xml_free> xmlOwner(xml);
    if (xml == nullptr) return EINVAL;
    return writeBytesAtomically(std::string_view(xml, length), path, mode);
}

}  // namespace qm::propertylist
