#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The console user's desktop folder: "Desktop" in his home folder as the
// accounts give it, under the system root; none when nobody owns the console,
// or no single account of that name has an absolute home.
std::optional<std::string> getConsoleUserDesktopPath();

// True when the path lies in a user's trash: at least three components, the
// first "Users" and the third ".Trash" (the trash folder itself included).
bool isFileInTrash(const std::string& filePath);

// The names of the item's extended attributes in the file system's order
// (a final symbolic link followed); empty when there are none or on failure.
std::vector<std::string> getXattrList(const std::string& path);

// The attributes of one file-system item, as its status record gives them
// (a final symbolic link is examined itself, not followed).
struct QMFileAttributes {
    enum class Type {
        regular,
        directory,
        symbolicLink,
        socket,
        blockSpecial,
        characterSpecial,
        fifo,
        unknown
    };

    Type type = Type::unknown;
    uint64_t size = 0;
    uint16_t posixPermissions = 0;
    uid_t ownerAccountID = 0;
    gid_t groupOwnerAccountID = 0;
    uint64_t systemFileNumber = 0;
    uint64_t systemNumber = 0;
    uint64_t referenceCount = 0;
    std::chrono::system_clock::time_point modificationDate;
    // Only where the file system keeps a birth time.
    std::optional<std::chrono::system_clock::time_point> creationDate;

    bool operator==(const QMFileAttributes&) const = default;
};

// The attributes of the item at the path, or none when it cannot be examined.
std::optional<QMFileAttributes> attributes(const std::string& path);

// The item's size in bytes; 0 when its attributes cannot be read.
uint64_t fileSize(const std::string& path);

// Up to linesCount lines from the start of the text file (at least one when
// the file has any), each without its line break; none when the file cannot
// be opened. Lines end at a line feed; a line is read as NUL-terminated UTF-8
// with invalid sequences replaced.
std::optional<std::vector<std::string>> readLines(const std::string& path, long linesCount);

// File-mode tests on the 16-bit st_mode value.
bool isDir(uint16_t mode);
bool isFile(uint16_t mode);
bool isLink(uint16_t mode);
bool isSocket(uint16_t mode);
bool isBlock(uint16_t mode);
bool isCharacter(uint16_t mode);
bool isFifo(uint16_t mode);
// Any of the owner, group and other execute bits.
bool isExecutable(uint16_t mode);

}  // namespace qm
