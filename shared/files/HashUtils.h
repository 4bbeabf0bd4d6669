#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/root/ProcessWide.h"

namespace qm {

// Content hashes of files and texts as upper-case hexadecimal: 32 digits for
// MD5, 64 for SHA-256. Every operation is synchronous, keeps no state and may
// run on any thread.
//
// The MD5 of a file whose declared size is above largeFileLimit covers only
// its first and last largeFileLimit bytes followed by the declared size (8
// bytes, little-endian): a bounded cost, which is why it is the hash taken on
// the decision path. A read error anywhere fails the whole digest, and so
// does a file whose length is no longer the one it had when it was opened;
// no digest is ever given over part of a file.
class HashUtils {
  public:
    HashUtils() = delete;

    static constexpr int64_t largeFileLimit = 1'024'000;

    // The most a decision reads of one file for its SHA-256. The decision
    // waits for the digest, and the file's owner sets its length at no cost
    // (a sparse file of hundreds of gigabytes takes a few kilobytes of disk):
    // unbounded, the digest would outlast the decision's deadline. A
    // gigabyte is digested in well under a second on a quiet machine, and
    // programs and packages are seldom larger; one beyond it is judged
    // without its SHA-256, as one that cannot be read.
    static constexpr int64_t decisionHashLimit = int64_t{1} << 30;
    static constexpr uint64_t noLimit = UINT64_MAX;

    // None when the file cannot be opened or read, when a large file is
    // shorter than its head or tail block, or when a file declared small is
    // read whole and the opened file holds more than `limit` bytes (the file
    // at the path is then not the one declared, and is not read).
    static std::optional<std::string> md5(const std::string& filePath, int64_t fileSize,
                                          uint64_t limit = noLimit);

    // Throws HashError when the file cannot be opened, or (fileTooLarge) when
    // the opened file holds more than `limit` bytes, which are then not read;
    // none when it cannot be read to its end or changes its length while it
    // is read.
    static std::optional<std::string> sha256(const std::string& filePath, uint64_t limit = noLimit);

    // One MD5 over all files in ascending path order (NFC-composed, then by
    // code point), each under the single-file rule with its own size. None for
    // an empty list, when any file cannot be read, or when the files as they
    // are opened hold more than `limit` bytes together.
    static std::optional<std::string> md5(std::vector<std::pair<std::string, int64_t>> files,
                                          uint64_t limit = noLimit);

    // One SHA-256 over the whole contents of all files in the same order.
    // None for an empty list or a read error; throws HashError for the first
    // file that cannot be opened, or (fileTooLarge) for the file with which
    // the files opened hold more than `limit` bytes together.
    static std::optional<std::string> sha256(std::vector<std::string> files, uint64_t limit = noLimit);

    // SHA-256 of the text's bytes; never none for a std::string, whose bytes
    // are its UTF-8 form.
    static std::optional<std::string> sha256String(const std::string& text);

    // Both digests of one file from a single read pass, each under the rules
    // of its own operation above. Throws HashError when the file cannot be
    // opened or holds more than `limit` bytes.
    // The status of the file the digests were read from, as the open
    // descriptor gave it: what a record of the digests says the file was.
    struct OpenedFileStatus {
        int64_t device = 0;
        int64_t inode = 0;
        int64_t size = 0;
        int64_t modificationTimeNs = 0;
        int64_t changeTimeNs = 0;
        bool operator==(const OpenedFileStatus&) const = default;
    };
    // `opened` is there whenever a digest is.
    struct FileHashes {
        std::optional<std::string> md5;
        std::optional<std::string> sha256;
        std::optional<OpenedFileStatus> opened{};
    };
    static FileHashes md5AndSha256(const std::string& filePath, int64_t fileSize, uint64_t limit = noLimit);

    // The same three of a file the caller opened and keeps, read through
    // `descriptor` alone at positions of their own (its offset is left where
    // it is): a decision that knows the descriptor is the file it judges
    // reads nothing that a path could have put in its place meanwhile.
    // `filePath` only names the file in the errors thrown.
    static std::optional<std::string> md5OfOpened(int descriptor, int64_t fileSize, uint64_t limit = noLimit);
    static std::optional<std::string> sha256OfOpened(int descriptor, const std::string& filePath,
                                                     uint64_t limit = noLimit);
    static FileHashes md5AndSha256OfOpened(int descriptor, const std::string& filePath, int64_t fileSize,
                                           uint64_t limit = noLimit);
};

// Runs on the reading thread after every read of file content. The
// process-wide one does nothing; a test installs its own to change a file
// between two reads.
using HashReadHook = std::function<void()>;

// Test seam: installs a hook for the lifetime of the object, then restores the
// previous one. Install it before the hashing starts.
class ScopedHashReadHook : public ProcessWide<const HashReadHook>::Scoped {
  public:
    explicit ScopedHashReadHook(std::shared_ptr<const HashReadHook> hook);
};

}  // namespace qm
