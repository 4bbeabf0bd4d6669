/*
 * Answers questions about files in two ways: bundle membership is decided from the path's text
 * alone, while sizes, dates, aliases and readability need the file itself. The bundle searches
 * split the path into components, test each extension against a fixed set and rebuild the path
 * down to the match; the same-root and in-bundle checks both rest on the outermost match. Failure
 * shows differently by question: the size throws, the dates give none and opening gives false.
 */
#include "shared/foundation/QMFileHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMAliasFile.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFileExtensions.h"
#include "shared/foundation/QMFileSystemHelpers.h"
#include "shared/foundation/QMPathComponents.h"

namespace qm {
namespace {

bool isBundleComponent(std::string_view component) {
    const std::string_view extension = pathcomponents::componentExtension(component);
    return !extension.empty() && QMFileExtensions::MacOSBundleExtensions.contains(extension);
}

// Puts one slash before each component up to and including `last`, which must be a valid index.
// "//Applications//Foo.app/" with `last` 1 becomes "/Applications/Foo.app", and a relative path
// gains a leading slash.
std::string joinUpTo(const std::vector<std::string_view>& parts, size_t last) {
    std::string path;
    for (size_t i = 0; i <= last; ++i) {
        path += '/';
        path += parts[i];
    }
    return path;
}

}  // namespace

int64_t QMFileHelper::sizeForFile(const std::string& filePath) {
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link reports its own size and not its
    // target's.
    if (::lstat(filePath.c_str(), &info) != 0) throw QMFileError(errno);
    return static_cast<int64_t>(info.st_size);
}

std::optional<std::string> QMFileHelper::substringToLastBundle(std::string_view filePath) {
    const auto parts = pathcomponents::components(filePath);
    // The index is unsigned: it is tested before it is decremented, so the loop stops after
    // component 0 without wrapping, and a path with no components never enters it.
    for (size_t i = parts.size(); i-- > 0;) {
        if (isBundleComponent(parts[i])) return joinUpTo(parts, i);
    }
    return std::nullopt;
}

std::optional<std::string> QMFileHelper::substringToFirstBundle(std::string_view filePath) {
    const auto parts = pathcomponents::components(filePath);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (isBundleComponent(parts[i])) return joinUpTo(parts, i);
    }
    return std::nullopt;
}

std::optional<std::string> QMFileHelper::resolveAlias(const std::string& at) {
    const auto resolver = aliasResolver();
    if (!resolver->isAliasFile(at)) return std::nullopt;
    return resolver->resolveAliasFile(at);
}

std::optional<std::chrono::system_clock::time_point> QMFileHelper::modificationDateForFile(
    const std::string& filePath) {
    const auto found = attributes(filePath);
    if (!found) return std::nullopt;
    return found->modificationDate;
}

std::optional<std::chrono::system_clock::time_point> QMFileHelper::creationDateForFile(
    const std::string& filePath) {
    const auto found = attributes(filePath);
    if (!found) return std::nullopt;
    return found->creationDate;
}

bool QMFileHelper::isAbleToOpen(const std::string& path) {
    // Non-blocking, so that asking about a pipe never waits for a writer.
    return static_cast<bool>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)));
}

bool QMFileHelper::isInSameRootBundle(std::string_view first, std::string_view second) {
    const auto bundle = substringToFirstBundle(first);
    // With no bundle around the first path the answer is false, even when both paths are equal.
    return bundle && second.starts_with(*bundle);
}

bool QMFileHelper::isExecutableInBundle(std::string_view filePath) {
    return substringToFirstBundle(filePath).has_value();
}

}  // namespace qm
