#include "shared/ipc/PeerIdentityResolver.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/root/SystemPath.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/base/BundleHelper.h"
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

bool isAccount(AccountDirectory& accounts, const char* name, uid_t uid) {
    try {
        const auto records = accounts.usersNamed(name);
        // Two records of one name leave it unclear who the account is.
        return records.size() == 1 && records[0].attributes.uniqueID == std::to_string(uid);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

ProcessPeerIdentityResolver::ProcessPeerIdentityResolver(std::shared_ptr<AccountDirectory> accounts)
    : accounts_(std::move(accounts)) {}

PeerIdentity ProcessPeerIdentityResolver::resolve(const XPCConnection& connection) const {
    PeerIdentity identity;
    identity.pid = connection.processIdentifier();
    identity.uid = connection.effectiveUserIdentifier();
    identity.isPluginHostAccount =
        identity.uid != 0 && accounts_ && isAccount(*accounts_, pluginHostAccount, identity.uid);
    const auto& executable = connection.peerExecutable();
    if (!executable) return identity;

    std::string root = std::filesystem::path(systemRoot()).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    identity.executablePath = systemTerms(executable->path, root);
    if (!identity.executablePath) return identity;

    struct stat file {};
    file.st_uid = executable->owner;
    file.st_mode = executable->mode;
    identity.executableIsRootOnly = rootOnly(file) && foldersRootOnly(executable->path, root);

    identity.bundleRoot =
        QMFileHelper::substringToLastBundle(*identity.executablePath).value_or(*identity.executablePath);
    const std::string bundle = systemPath(identity.bundleRoot);
    if (rootOnlyFile(bundle + "/Contents/Info.plist")) {
        if (const auto info = BundleHelper::getInfoPlist(bundle)) identity.bundleIdentifier = info->bundleId;
    }
    return identity;
}

}  // namespace qm
