#include "shared/ipc/PeerIdentityResolver.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/foundation/QMFileHelper.h"

namespace qm {
namespace {

bool rootOnly(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool rootOnlyFile(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && rootOnly(status);
}

// Every folder from the file's own up to the system root: whoever could
// write one of them could put another file in the peer's place.
bool foldersRootOnly(const std::filesystem::path& file, const std::filesystem::path& root) {
    for (auto folder = file.parent_path();; folder = folder.parent_path()) {
        struct stat status {};
        if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !rootOnly(status))
            return false;
        if (folder == root || folder == folder.root_path()) return true;
    }
}

// The path without the system root; none outside it.
std::optional<std::string> systemTerms(const std::string& path, const std::string& root) {
    if (root == "/") return path;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return std::nullopt;
}

// The account the system's security agent host runs as: the one place it is
// named; its user id is whatever the account directory says.
constexpr const char* pluginHostAccount = "_securityagent";

// The executable's part of an identity: `path` as the kernel names it, with
// the file's owner and mode.
void fillExecutable(PeerIdentity& identity, const std::string& path, uid_t owner, mode_t mode) {
    std::string root = std::filesystem::path(systemRoot()).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    identity.executablePath = systemTerms(path, root);
    if (!identity.executablePath) return;

    struct stat file {};
    file.st_uid = owner;
    file.st_mode = mode;
    identity.executableIsRootOnly = rootOnly(file) && foldersRootOnly(path, root);

    identity.bundleRoot =
        QMFileHelper::substringToLastBundle(*identity.executablePath).value_or(*identity.executablePath);
    const std::string bundle = systemPath(identity.bundleRoot);
    if (rootOnlyFile(bundle + "/Contents/Info.plist")) {
        if (const auto info = BundleHelper::getInfoPlist(bundle)) identity.bundleIdentifier = info->bundleId;
    }
}

}  // namespace

ProcessPeerIdentityResolver::ProcessPeerIdentityResolver(std::shared_ptr<AccountDirectory> accounts)
    : accounts_(std::move(accounts)) {}

PeerIdentity ProcessPeerIdentityResolver::resolve(const XPCConnection& connection) const {
    PeerIdentity identity;
    identity.pid = connection.processIdentifier();
    identity.uid = connection.effectiveUserIdentifier();
    identity.isPluginHostAccount = identity.uid != 0 && accounts_ &&
                                   UserInfoHelper::isUserWithId(pluginHostAccount, identity.uid, *accounts_);
    const auto& executable = connection.peerExecutable();
    if (!executable) return identity;
    fillExecutable(identity, executable->path, executable->owner, executable->mode);
    return identity;
}

PeerIdentity runningProcessIdentity(pid_t pid) {
    PeerIdentity identity;
    identity.pid = pid;
    const auto source = currentProcessInfoSource();
    if (const auto uid = source->effectiveUid(pid)) identity.uid = *uid;
    const auto path = source->pidPath(pid);
    struct stat file {};
    if (!path || lstat(path->c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return identity;
    fillExecutable(identity, *path, file.st_uid, file.st_mode);
    return identity;
}

}  // namespace qm
