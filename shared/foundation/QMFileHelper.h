#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The file questions that many components ask, above all which bundle a file
// belongs to. A bundle component is a path component whose extension is one
// of QMFileExtensions::MacOSBundleExtensions (case included).
struct QMFileHelper {
    // The item's size from its attributes; throws QMFileError when they
    // cannot be read.
    static int64_t sizeForFile(const std::string& filePath);

    // The innermost bundle that contains the path or is the path itself, as
    // "/" + its components joined; none outside any bundle.
    static std::optional<std::string> substringToLastBundle(std::string_view filePath);
    // The outermost such bundle.
    static std::optional<std::string> substringToFirstBundle(std::string_view filePath);

    // The target of an alias file, or none when the file is not one. Throws
    // QMFileError when the question or the resolution fails.
    static std::optional<std::string> resolveAlias(const std::string& at);

    // None when the attributes cannot be read or the file system keeps no
    // such date.
    static std::optional<std::chrono::system_clock::time_point> modificationDateForFile(
        const std::string& filePath);
    static std::optional<std::chrono::system_clock::time_point> creationDateForFile(
        const std::string& filePath);

    // Whether the file can be opened for reading.
    static bool isAbleToOpen(const std::string& path);

    // True when the first path lies in a bundle and the second path's text
    // begins with that outermost bundle's path (a plain text prefix).
    static bool isInSameRootBundle(std::string_view first, std::string_view second);
    static bool isExecutableInBundle(std::string_view filePath);
};

}  // namespace qm
