/*
 * Builds the BasicFileInfo record for a file and the process that touched it. Two overloads choose
 * whose identity goes in, the process itself or the one responsible for it, and both pass through
 * makeBasicFileInfo, which adds what DiskTracker knows of the volume. For a file on a network disk
 * with known server details, the local path is replaced by a URL-like one.
 */
#include "agent/application-control/FileInfoUtils.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>
#include <vector>

#include "agent/endpoint-security/QMESFile.h"
#include "agent/endpoint-security/QMESProcess.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/disk/DiskTracker.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

namespace {

// Looks up the real user ID, not the effective one; an unknown user gives an empty string.
std::string usernameOf(audit_token_t token) {
    return QMUsernameCache::current()->getUsername(audit_token_to_ruid(token)).value_or("");
}

bool isDirectory(const QMESFile& file) {
    return (file.mode() & S_IFMT) == S_IFDIR;
}

// The result has at least one part, even for an empty host, which lets getNetworkFilePath call
// front() unchecked. The parts are views into the host, so its characters must outlive them.
std::vector<std::string_view> labels(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

// Describes the acting process itself and records the responsible process's pid beside its own. A
// given processPath takes precedence over the executable's path.
BasicFileInfo FileInfoUtils::getBasicFileInfo(const QMESProcess& process, const QMESFile& file,
                                              std::string timeStarted,
                                              std::optional<std::string> processPath) {
    const audit_token_t token = process.auditToken();
    std::string path = processPath ? std::move(*processPath) : process.executable()->path();
    return makeBasicFileInfo(file.path(), isDirectory(file), audit_token_to_pid(token),
                             audit_token_to_pid(process.responsibleAuditToken()), std::move(path),
                             usernameOf(token), std::move(timeStarted));
}

// Describes the responsible process in place of the acting one: pid, path and username all come
// from its token, and the responsible pid is set to 0. Returns nullopt when no path is found for
// that pid.
std::optional<BasicFileInfo> FileInfoUtils::getBasicFileInfo(const QMESProcess& process, const QMESFile& file,
                                                             std::string timeStarted) {
    const audit_token_t responsible = process.responsibleAuditToken();
    const pid_t pid = audit_token_to_pid(responsible);
    std::optional<std::string> processPath = currentProcessInfoSource()->pidPath(pid);
    if (!processPath || processPath->empty()) return std::nullopt;
    return makeBasicFileInfo(file.path(), isDirectory(file), pid, 0, std::move(*processPath),
                             usernameOf(responsible), std::move(timeStarted));
}

BasicFileInfo FileInfoUtils::makeBasicFileInfo(const std::string& filePath, bool isDir, int32_t pid,
                                               int32_t responsiblePid, std::string processPath,
                                               std::string username, std::string timeStarted) {
    // The values are positional and must follow the field order of BasicFileInfo. Neighbours of
    // the same type, such as the two pids, would swap without a compile error; username comes
    // before processPath here, unlike in the parameters.
    BasicFileInfo info{filePath,
                       pid,
                       responsiblePid,
                       std::move(username),
                       std::move(processPath),
                       std::move(timeStarted),
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       false,
                       false,
                       isDir};
    const std::optional<DiskInfo> disk = DiskTracker::shared()->getDiskInfo(filePath);
    if (!disk) return info;
    info.volumePath = disk->volumePath;
    info.driveType = disk->deviceProtocol;
    info.driveSerialNumber = disk->serialNumber;
    info.isEncrypted = disk->isEncrypted;
    info.isNetwork = disk->isNetwork;
    // A network disk without server details keeps its local path and device protocol. Otherwise
    // "UNC" replaces the protocol set above, so this block must come after it.
    if (disk->isNetwork && disk->networkDiskInfo) {
        info.filePath = getNetworkFilePath(disk->networkDiskInfo->volumeKind,
                                           disk->networkDiskInfo->serverHostname, filePath);
        info.driveType = "UNC";
    }
    return info;
}

std::string FileInfoUtils::getNetworkFilePath(const std::string& volumeKind,
                                              const std::string& serverHostname,
                                              const std::string& filePath) {
    constexpr std::string_view volumes = "/Volumes";
    // Only a leading "/Volumes" is cut: "/Volumes/Share/a.txt" leaves "/Share/a.txt", and a path
    // without that prefix is kept whole.
    const std::string_view remaining = filePath.starts_with(volumes)
                                           ? std::string_view(filePath).substr(volumes.size())
                                           : std::string_view(filePath);

    const std::vector<std::string_view> parts = labels(serverHostname);
    std::string host(parts.front());
    host += '.';
    // The first label already brought its dot, so the flag holds back the separator before the
    // next label kept. Labels starting with an underscore are dropped: "nas._smb._tcp.local" gives
    // "nas.", skips two labels, then adds "local" to make "nas.local".
    bool first = true;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].starts_with('_')) continue;
        if (!first) host += '.';
        host += parts[i];
        first = false;
    }
    std::string result = volumeKind;
    result += "://";
    result += host;
    result += '/';
    result += remaining;
    return result;
}

}  // namespace qm
