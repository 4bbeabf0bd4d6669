#include "shared/files/HashUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/files/HashError.h"
#include "shared/foundation/QMDataHelpers.h"
#include "shared/models/QMHash.h"

namespace qm {

namespace {

constexpr std::size_t kLimit = static_cast<std::size_t>(HashUtils::largeFileLimit);
// Large enough that system calls are rare, small enough that each piece is
// still in the cache when the digest reads it.
constexpr std::size_t kChunkSize = 128 * 1024;
constexpr uint64_t kParallelHashingFrom = 1024 * 1024;
constexpr uint64_t kSHA256SpeedOverMD5 = 2;

// Fetched once: an implicit fetch on every digest would look the algorithm up
// in the provider tables each time.
const EVP_MD* md5Algorithm() {
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

const EVP_MD* sha256Algorithm() {
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

class Digest {
  public:
    explicit Digest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
        ok_ = algorithm && context_ && EVP_DigestInit_ex(context_.get(), algorithm, nullptr) == 1;
    }

    void update(std::span<const uint8_t> bytes) {
        if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
    }

    // Upper-case hexadecimal, kept only when it has the expected length.
    std::optional<std::string> finish(std::size_t expectedDigits) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), value, &length) != 1) return std::nullopt;
        ok_ = false;
        std::string text = hexStr({value, length});
        if (text.size() != expectedDigits) return std::nullopt;
        return text;
    }

  private:
    UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free> context_;
    bool ok_ = false;
};

constexpr std::size_t kMD5Digits = 32;
constexpr std::size_t kSHA256Digits = 64;

// The length taken when the file was opened. Every whole-file digest is
// held to it, so a file that changes length while it is read gives no digest
// instead of one over a content it never had.
class ReadOnlyFile {
  public:
    // Non-blocking so that opening a named pipe cannot hold the caller.
    explicit ReadOnlyFile(const std::string& path)
        : owned_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), descriptor_(owned_.get()) {
        error_ = owned_ ? 0 : errno;
        takeStatus();
    }
    // A descriptor the caller opened and keeps; read by position only, so
    // its offset stays where the caller left it.
    struct Borrowed {
        int descriptor;
    };
    explicit ReadOnlyFile(Borrowed borrowed) : descriptor_(borrowed.descriptor) {
        error_ = descriptor_ >= 0 ? 0 : EBADF;
        takeStatus();
    }

    bool isOpen() const { return descriptor_ >= 0; }
    // Only a regular file has an end to read to: a pipe, a device or a
    // folder is a file that cannot be read, never a source of endless input.
    bool isRegular() const { return regular_; }
    int error() const { return error_; }
    int descriptor() const { return descriptor_; }
    uint64_t size() const { return size_; }
    const struct stat& status() const { return status_; }

  private:
    void takeStatus() {
        struct stat status {};
        regular_ = descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode);
        if (regular_) {
            status_ = status;
            size_ = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
            ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }

    UniqueFd owned_;
    int descriptor_ = -1;
    struct stat status_ {};
    int error_;
    bool regular_ = false;
    uint64_t size_ = 0;
};

constinit ProcessWide<const HashReadHook> installedHook([]() -> std::shared_ptr<const HashReadHook> {
    return std::make_shared<const HashReadHook>();
});

// A file hashed on two threads calls the hook from both: one at a time, so a
// test's hook needs no locking of its own.
void afterRead() {
    if (const auto hook = installedHook.get(); *hook) {
        static std::mutex serial;
        const std::lock_guard lock(serial);
        (*hook)();
    }
}

using Buffer = std::unique_ptr<uint8_t[]>;
Buffer makeBuffer() {
    return std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
}

// Still the length it had when it was opened: a file that changed after its
// last read is no more the one that was read.
bool stillSized(int descriptor, uint64_t size) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && static_cast<uint64_t>(status.st_size) == size;
}

// Streams the whole file from its start. False on a read error or when the
// bytes found are not the size the file had when opened: the caller then
// drops every digest it fed. Positioned reads, so two threads may each
// stream the same descriptor.
template <typename Sink>
bool readToEnd(const ReadOnlyFile& file, uint8_t* buffer, Sink&& sink) {
    const int descriptor = file.descriptor();
    uint64_t total = 0;
    for (;;) {
        const ssize_t count = ::pread(descriptor, buffer, kChunkSize, static_cast<off_t>(total));
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        total += static_cast<uint64_t>(count);
        // A growing file is given up at once rather than followed.
        if (total > file.size()) return false;
        sink(std::span<const uint8_t>(buffer, static_cast<std::size_t>(count)));
        afterRead();
    }
    return total == file.size() && stillSized(descriptor, file.size());
}

// Exactly `length` bytes from `offset`; false when the file ends sooner or a
// read fails.
template <typename Sink>
bool readExactly(int descriptor, off_t offset, std::size_t length, uint8_t* buffer, Sink&& sink) {
    while (length > 0) {
        const ssize_t count = ::pread(descriptor, buffer, std::min(length, kChunkSize), offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sink(std::span<const uint8_t>(buffer, static_cast<std::size_t>(count)));
        afterRead();
        offset += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

void feedSize(Digest& md5, int64_t declaredSize) {
    uint8_t bytes[8];
    auto value = static_cast<uint64_t>(declaredSize);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    md5.update(bytes);
}

// The MD5 input of one file: the whole content when the declared size is
// small (negative counts as small), else head, tail and the declared size.
// The tail ends where the file ended when it was opened, and the file must
// still end there once both blocks are read, so head and tail come from one
// content.
bool feedMD5Input(Digest& md5, const ReadOnlyFile& file, int64_t declaredSize, uint8_t* buffer) {
    const auto feed = [&](std::span<const uint8_t> bytes) { md5.update(bytes); };
    if (declaredSize <= HashUtils::largeFileLimit) return readToEnd(file, buffer, feed);
    if (file.size() < kLimit) return false;
    const int descriptor = file.descriptor();
    if (!readExactly(descriptor, 0, kLimit, buffer, feed)) return false;
    const auto tailStart = static_cast<off_t>(file.size() - kLimit);
    if (!readExactly(descriptor, tailStart, kLimit, buffer, feed)) return false;
    if (!stillSized(descriptor, file.size())) return false;
    feedSize(md5, declaredSize);
    return true;
}

// Path order of the list digests: code points of the NFC-composed texts.
// UTF-8 byte order is code point order, so composed texts compare as bytes.
std::string sortKey(const std::string& path) {
    if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return path;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return path;
    const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(path), status);
    if (U_FAILURE(status)) return path;
    std::string key;
    composed.toUTF8String(key);
    return key;
}

template <typename T, typename Path>
void sortByPath(std::vector<T>& items, Path&& pathOf) {
    if (items.size() < 2) return;
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(sortKey(pathOf(item)), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

}  // namespace

namespace {

std::optional<std::string> md5Of(const ReadOnlyFile& file, int64_t fileSize, uint64_t limit) {
    if (!file.isOpen() || !file.isRegular()) return std::nullopt;
    // Only a file declared small is read whole: the size that bounds the read
    // is the opened file's, not the caller's.
    if (fileSize <= HashUtils::largeFileLimit && file.size() > limit) return std::nullopt;
    Digest md5(md5Algorithm());
    const Buffer buffer = makeBuffer();
    if (!feedMD5Input(md5, file, fileSize, buffer.get())) return std::nullopt;
    return md5.finish(kMD5Digits);
}

std::optional<std::string> sha256Of(const ReadOnlyFile& file, const std::string& filePath, uint64_t limit) {
    if (!file.isOpen()) throw HashError::openFileFailed(file.error(), filePath);
    if (!file.isRegular()) return std::nullopt;
    // The size the reads are held to: a file that grows past it after this
    // check is given up as soon as it does.
    if (file.size() > limit) throw HashError::fileTooLarge(file.size(), limit, filePath);
    Digest sha256(sha256Algorithm());
    const Buffer buffer = makeBuffer();
    if (!readToEnd(file, buffer.get(), [&](auto bytes) { sha256.update(bytes); })) return std::nullopt;
    return sha256.finish(kSHA256Digits);
}

}  // namespace

std::optional<std::string> HashUtils::md5(const std::string& filePath, int64_t fileSize, uint64_t limit) {
    return md5Of(ReadOnlyFile(filePath), fileSize, limit);
}

std::optional<std::string> HashUtils::md5OfOpened(int descriptor, int64_t fileSize, uint64_t limit) {
    return md5Of(ReadOnlyFile(ReadOnlyFile::Borrowed{descriptor}), fileSize, limit);
}

std::optional<std::string> HashUtils::sha256(const std::string& filePath, uint64_t limit) {
    return sha256Of(ReadOnlyFile(filePath), filePath, limit);
}

std::optional<std::string> HashUtils::sha256OfOpened(int descriptor, const std::string& filePath,
                                                     uint64_t limit) {
    return sha256Of(ReadOnlyFile(ReadOnlyFile::Borrowed{descriptor}), filePath, limit);
}

std::optional<std::string> HashUtils::md5(std::vector<std::pair<std::string, int64_t>> files,
                                          uint64_t limit) {
    if (files.empty()) return std::nullopt;
    sortByPath(files, [](const auto& file) -> const std::string& { return file.first; });
    Digest md5(md5Algorithm());
    const Buffer buffer = makeBuffer();
    uint64_t opened = 0;
    for (const auto& [path, size] : files) {
        const ReadOnlyFile file(path);
        if (!file.isOpen() || !file.isRegular()) return std::nullopt;
        // Counted as opened, whatever size the caller saw: a file that grew
        // since is held to what it is now.
        opened += file.size();
        if (opened > limit || !feedMD5Input(md5, file, size, buffer.get())) return std::nullopt;
    }
    return md5.finish(kMD5Digits);
}

std::optional<std::string> HashUtils::sha256(std::vector<std::string> files, uint64_t limit) {
    if (files.empty()) return std::nullopt;
    sortByPath(files, [](const std::string& path) -> const std::string& { return path; });
    Digest sha256(sha256Algorithm());
    const Buffer buffer = makeBuffer();
    uint64_t opened = 0;
    for (const auto& path : files) {
        const ReadOnlyFile file(path);
        if (!file.isOpen()) throw HashError::openFileFailed(file.error(), path);
        if (!file.isRegular()) return std::nullopt;
        opened += file.size();
        if (opened > limit) throw HashError::fileTooLarge(opened, limit, path);
        if (!readToEnd(file, buffer.get(), [&](auto bytes) { sha256.update(bytes); })) return std::nullopt;
    }
    return sha256.finish(kSHA256Digits);
}

std::optional<std::string> HashUtils::sha256String(const std::string& text) {
    Digest sha256(sha256Algorithm());
    sha256.update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return sha256.finish(kSHA256Digits);
}

namespace {

int64_t nanosecondsOf(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

HashUtils::FileHashes digestsOf(const ReadOnlyFile& file, int64_t fileSize);

HashUtils::FileHashes md5AndSha256Of(const ReadOnlyFile& file, const std::string& filePath, int64_t fileSize,
                                     uint64_t limit);

}  // namespace

HashUtils::FileHashes HashUtils::md5AndSha256(const std::string& filePath, int64_t fileSize, uint64_t limit) {
    return md5AndSha256Of(ReadOnlyFile(filePath), filePath, fileSize, limit);
}

HashUtils::FileHashes HashUtils::md5AndSha256OfOpened(int descriptor, const std::string& filePath,
                                                      int64_t fileSize, uint64_t limit) {
    return md5AndSha256Of(ReadOnlyFile(ReadOnlyFile::Borrowed{descriptor}), filePath, fileSize, limit);
}

namespace {

HashUtils::FileHashes md5AndSha256Of(const ReadOnlyFile& file, const std::string& filePath, int64_t fileSize,
                                     uint64_t limit) {
    using FileHashes = HashUtils::FileHashes;
    if (!file.isOpen()) throw HashError::openFileFailed(file.error(), filePath);
    if (!file.isRegular()) return {};
    if (file.size() > limit) throw HashError::fileTooLarge(file.size(), limit, filePath);
    FileHashes hashes = digestsOf(file, fileSize);
    if (hashes.md5 || hashes.sha256) {
        const struct stat& status = file.status();
        hashes.opened = HashUtils::OpenedFileStatus{
            static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino),
            static_cast<int64_t>(status.st_size), nanosecondsOf(status.st_mtim),
            nanosecondsOf(status.st_ctim)};
    }
    return hashes;
}

HashUtils::FileHashes digestsOf(const ReadOnlyFile& file, int64_t fileSize) {
    using FileHashes = HashUtils::FileHashes;
    constexpr int64_t largeFileLimit = HashUtils::largeFileLimit;
    Digest md5(md5Algorithm());
    Digest sha256(sha256Algorithm());
    const Buffer buffer = makeBuffer();

    // From this length on the two digests run side by side, each over its
    // own reads: the decision then waits for the longer digest instead of
    // both. Below it, on a busy machine, the helper's wait for a processor
    // and the second copy out of the page cache cost more than they save
    // (measured: at 256 KB one thread was the faster).
    if (file.size() >= kParallelHashingFrom) {
        bool md5Read = false;
        bool shaRead = false;
        const auto runMD5 = [&](uint8_t* ownBuffer) {
            md5Read = feedMD5Input(md5, file, fileSize, ownBuffer);
        };
        const auto runSHA256 = [&](uint8_t* ownBuffer) {
            shaRead =
                readToEnd(file, ownBuffer, [&](std::span<const uint8_t> bytes) { sha256.update(bytes); });
        };
        // The caller keeps the longer digest: on a busy machine a fresh
        // thread waits its turn for a processor, and it should be the
        // shorter work that waits. MD5 covers at most two blocks; SHA-256
        // with processor support runs at over twice MD5's rate.
        const uint64_t md5Bytes = fileSize > largeFileLimit ? 2 * kLimit : file.size();
        const bool callerRunsMD5 = md5Bytes * kSHA256SpeedOverMD5 >= file.size();
        {
            std::jthread helper;
            try {
                helper = std::jthread([&] {
                    try {
                        const Buffer ownBuffer = makeBuffer();
                        callerRunsMD5 ? runSHA256(ownBuffer.get()) : runMD5(ownBuffer.get());
                    } catch (...) {
                        // No memory for a buffer or the digest: that digest
                        // is missing, as after a failed read.
                    }
                });
            } catch (const std::system_error&) {
                callerRunsMD5 ? runSHA256(buffer.get()) : runMD5(buffer.get());
            }
            callerRunsMD5 ? runMD5(buffer.get()) : runSHA256(buffer.get());
        }
        // A whole-file MD5 shares the SHA-256's fate, as it does when both
        // come from one pass; a head-and-tail MD5 stands or falls alone.
        if (!shaRead || (!md5Read && fileSize <= largeFileLimit)) return {};
        FileHashes hashes;
        hashes.sha256 = sha256.finish(kSHA256Digits);
        if (md5Read) hashes.md5 = md5.finish(kMD5Digits);
        return hashes;
    }

    if (fileSize <= largeFileLimit) {
        const bool read = readToEnd(file, buffer.get(), [&](std::span<const uint8_t> bytes) {
            md5.update(bytes);
            sha256.update(bytes);
        });
        if (!read) return {};
        return {md5.finish(kMD5Digits), sha256.finish(kSHA256Digits)};
    }

    // The MD5 wants the head and then the tail. The tail ends where the file
    // ended when it was opened. When it begins inside the head (a file under
    // two blocks) it is read again after the pass, from the page cache the
    // pass has just filled: cheaper than keeping a block-sized copy aside,
    // and the length check after it holds both reads to one content.
    const uint64_t length = file.size();
    const bool md5Possible = length >= kLimit;
    const uint64_t tailStart = md5Possible ? length - kLimit : 0;
    const bool tailOverlapsHead = md5Possible && tailStart < kLimit;

    uint64_t offset = 0;
    const bool read = readToEnd(file, buffer.get(), [&](std::span<const uint8_t> bytes) {
        sha256.update(bytes);
        if (md5Possible) {
            const uint64_t end = offset + bytes.size();
            if (offset < kLimit) md5.update(bytes.first(std::min<uint64_t>(end, kLimit) - offset));
            if (!tailOverlapsHead && end > tailStart) {
                const uint64_t from = std::max(offset, tailStart);
                md5.update(bytes.subspan(from - offset));
            }
        }
        offset += bytes.size();
    });
    if (!read) return {};

    FileHashes hashes;
    hashes.sha256 = sha256.finish(kSHA256Digits);
    if (md5Possible) {
        if (tailOverlapsHead) {
            const auto feed = [&](std::span<const uint8_t> bytes) { md5.update(bytes); };
            if (!readExactly(file.descriptor(), static_cast<off_t>(tailStart), kLimit, buffer.get(), feed) ||
                !stillSized(file.descriptor(), length))
                return hashes;
        }
        feedSize(md5, fileSize);
        hashes.md5 = md5.finish(kMD5Digits);
    }
    return hashes;
}

}  // namespace

ScopedHashReadHook::ScopedHashReadHook(std::shared_ptr<const HashReadHook> hook)
    : Scoped(installedHook, std::move(hook)) {}

}  // namespace qm
