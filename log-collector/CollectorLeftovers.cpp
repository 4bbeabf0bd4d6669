#include "log-collector/CollectorLeftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFolderEntries.h"
#include "shared/foundation/QMTreeRemoval.h"

namespace qm::logcollector {
namespace {

// "yyyy-MM-dd_HH-mm-ss": a digit where the pattern has one, else its separator.
constexpr std::string_view kWorkFolderTimeShape = "0000-00-00_00-00-00";

// A folder that is not the collector's own user's may hold what others
// placed there under any name.
bool ownedByCollector(const struct stat& info) {
    return info.st_uid == ::geteuid();
}

std::vector<std::string> entryNames(int folder) {
    try {
        return folderEntryNames(folder);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

bool isWorkFolderName(const std::string& name) {
    if (!name.starts_with(kCollectionNamePrefix)) return false;
    const std::string_view time = std::string_view(name).substr(kCollectionNamePrefix.size());
    if (time.size() != kWorkFolderTimeShape.size()) return false;
    for (std::size_t i = 0; i < time.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(time[i])) != 0;
        if (kWorkFolderTimeShape[i] == '0' ? !digit : time[i] != kWorkFolderTimeShape[i]) return false;
    }
    return true;
}

void removeLeftoverWorkFolders(const std::string& temporaryFolder) {
    const UniqueFd folder(::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 || !ownedByCollector(info)) return;
    for (const auto& name : entryNames(folder.get())) {
        if (!isWorkFolderName(name)) continue;
        const UniqueFd work(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat workInfo {};
        if (!work || ::fstat(work.get(), &workInfo) != 0) continue;
        // The collector makes its work folder 0700: one anybody else may
        // enter or write in is not its own.
        if (!ownedByCollector(workInfo) || (workInfo.st_mode & 077) != 0) continue;
        removeTreeWithoutFollowing(temporaryFolder, name);
    }
}

void removeLeftoverPartialArchives(int destinationFolder) {
    for (const auto& name : entryNames(destinationFolder)) {
        if (!QMArchiver::isTemporaryArchiveName(name)) continue;
        struct stat info {};
        if (::fstatat(destinationFolder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A second link could make another file of the collector's user's
        // look like one it left here.
        if (!S_ISREG(info.st_mode) || !ownedByCollector(info) || (info.st_mode & 07777) != 0600 ||
            info.st_nlink != 1)
            continue;
        ::unlinkat(destinationFolder, name.c_str(), 0);
    }
}

}  // namespace qm::logcollector
