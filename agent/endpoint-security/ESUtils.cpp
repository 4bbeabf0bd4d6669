/*
 * Sorts files by what mapping them would mean, recognises the product's own paths and keeps the
 * text of message times. Classification runs from cheap tests on path, mode and name to the file's
 * content, which is consulted only when the earlier tests leave the question open. The time text
 * is kept for one second at a time, either per thread or in a caller's own LastSecond.
 */
#include "agent/endpoint-security/ESUtils.h"

#include <sys/stat.h>

#include <array>
#include <chrono>

#include "shared/base/InstalledPaths.h"
#include "shared/foundation/QMFileTypeUtils.h"
#include "shared/foundation/QMPathComponents.h"

namespace qm {
namespace {

constexpr std::string_view kProductBundle = installed::applicationBundle;

// Trailing slashes go first, so "/a/Tool.app/" gives "Tool.app"; the size test keeps a lone "/",
// which gives an empty name.
std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

uint8_t ESUtils::getExecutableFileType(const QMESFile& file, const std::string& processPath) {
    const std::string& path = file.path();
    if (path == processPath) return 0;

    const uint16_t mode = file.mode();
    const auto fileType = static_cast<mode_t>(mode & S_IFMT);
    if (fileType == S_IFLNK || fileType == S_IFIFO || fileType == S_IFBLK || fileType == S_IFSOCK ||
        fileType == S_IFCHR)
        return 0;

    const std::string_view name = lastComponent(path);
    const std::string_view extension = pathcomponents::componentExtension(name);
    // Stands before the regular-file and execute-bit tests, so a library counts as 2 with mode
    // 0644, and so does a folder of that name.
    if (extension == "dylib" || extension == "so") return 2;
    if (fileType != S_IFREG) return 0;
    if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return 0;

    const auto isMachO = [&] { return QMFileTypeUtils::isBinaryFile(path, file.size(), true) ? 1 : 0; };
    if (!extension.empty()) return isMachO();
    // Bundle bookkeeping files carry execute bits often enough that only
    // their content tells.
    static constexpr std::array<std::string_view, 3> kReadNames = {"CodeResources", "CodeSignature",
                                                                   "PkgInfo"};
    for (const auto readName : kReadNames)
        if (name == readName) return isMachO();
    return 1;
}

bool ESUtils::isInProductBundle(std::string_view path) {
    if (!path.starts_with(kProductBundle)) return false;
    // The size test comes first, so the index is read only when a character follows the prefix.
    return path.size() == kProductBundle.size() || path[kProductBundle.size()] == '/';
}

std::string ESUtils::utcTimeString(const QMTimeFormatter& formatter, QMTimeFormatter::TimePoint date) {
    thread_local LastSecond last;
    return utcTimeText(formatter, date, last);
}

const std::string& ESUtils::utcTimeText(const QMTimeFormatter& formatter, QMTimeFormatter::TimePoint date,
                                        LastSecond& last) {
    // floor rounds towards the past: -1500 ms becomes second -2, where a plain cast would give -1.
    const auto second = std::chrono::floor<std::chrono::seconds>(date);
    // A fresh LastSecond holds second 0 and no text, so without the flag the epoch itself would
    // match and return the empty text.
    if (!last.valid || last.second != second) {
        last.text = formatter.getUTCTimeString(second);
        last.second = second;
        last.valid = true;
    }
    return last.text;
}

}  // namespace qm
