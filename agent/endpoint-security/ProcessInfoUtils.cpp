/*
 * Turns endpoint-security messages, single processes and plain paths into QMProcessEvent records.
 * Most operations collect what their source tells in an EventParts and hand it to makeEvent, which
 * looks up the volume and adds the values that are the same for all. Exec messages go another way:
 * the program is first taken as references into the message and the user-name cache, then
 * overloads pass it down, adding the disk, to one that constructs the record directly. Values are
 * derived from a path before that path is moved into the record. The message templates are defined
 * here and instantiated at the end for notify and auth events.
 */
#include "agent/endpoint-security/ProcessInfoUtils.h"

#include <utility>
#include <vector>

#include "platform/proc/ProcessInfoSource.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/LibProc.h"
#include "shared/disk/DiskTracker.h"
#include "shared/foundation/QMFileExtensions.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMPathComponents.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

namespace {

// The fields an operation fills; the rest of a record is the same for all.
struct EventParts {
    std::string maintenanceId;
    // Execution unless an operation says otherwise: the install operation sets its own type, and
    // the one working from a bare path takes the caller's.
    QMEventActionType eventType = QMEventActionType::execute;
    std::string bundlePath;
    std::string path;
    std::string launchingProcessPath;
    std::string launchingProcessBundlePath;
    std::string username;
    // The path whose volume gives the disk fields, when not `path`: it
    // outlives the record's making.
    const std::string* diskPath = nullptr;
    // Stays an empty list for records built here from a message or a process; the operations given
    // a bare path or an installer put one empty text in it.
    std::vector<std::string> args;
    int32_t pid = 0;
    int64_t fileSize = 0;
    std::string timeStarted;
    // Filled for an opened file and for a single process, from the process's code signature hash;
    // the mapping, fcntl, path and install operations leave it absent.
    std::optional<CDHash> cdhash;
    std::vector<std::string> installedBy;
};

// Consumes the parts: their texts are moved into the record, so a caller must not read them
// afterwards.
QMProcessEvent makeEvent(EventParts&& parts) {
    // The look-up has to come before the return statement, which moves parts.path away. Without a
    // known volume the disk is absent, and every field taken from it below falls back to not
    // encrypted, not network and no text.
    const std::optional<DiskInfo> disk =
        DiskTracker::shared()->getDiskInfo(parts.diskPath ? *parts.diskPath : parts.path);
    const bool isEncrypted = disk && disk->isEncrypted;
    QMExecutableHashInfo hashInfo;
    hashInfo.cdhash = std::move(parts.cdhash);
    // The decision's fields start empty: built from nothing, not from a
    // literal that would be measured first.
    return QMProcessEvent(std::move(parts.maintenanceId), std::string(), std::string(), false,
                          QMPolicyActionId::permit, parts.eventType, std::string(),
                          std::move(parts.bundlePath), std::move(parts.path),
                          std::move(parts.launchingProcessPath), std::move(parts.launchingProcessBundlePath),
                          std::move(parts.username),
                          isEncrypted ? QMEncryptionStatus::encrypted : QMEncryptionStatus::notEncrypted,
                          QMElevationStatus::doNotElevate, std::move(parts.args), parts.pid, parts.fileSize,
                          std::move(parts.timeStarted), disk ? disk->serialNumber : std::nullopt,
                          disk ? disk->deviceProtocol : std::nullopt, disk && disk->isNetwork, false,
                          std::move(hashInfo), std::move(parts.installedBy));
}

// Up to the last component that names a bundle, as QMFileHelper's
// substringToLastBundle gives it. Asked twice for every execution, so the
// components are looked at in place instead of being gathered first, and
// most executables, in no bundle, cost no allocation.
std::string bundlePathOf(std::string_view path) {
    // A bundle's component has an extension, so a path without a dot lies in
    // no bundle: the path of most executables.
    if (path.find('.') == std::string_view::npos) return {};
    // Visits each non-empty component that starts before `until`, with the offset just past it.
    // Both passes below share this walk, so they split the path in the same way.
    const auto eachComponent = [&](std::size_t until, auto&& visit) {
        for (std::size_t start = 0; start < until;) {
            const std::size_t slash = path.find('/', start);
            const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
            // Leading, doubled and trailing slashes give an empty range and are skipped, so
            // "//A.app/" yields the single component "A.app".
            if (end > start) visit(path.substr(start, end - start), end);
            // Steps over the slash. After the last component `end` is the path's size, so `start`
            // passes `until` and the loop stops.
            start = end + 1;
        }
    };
    // Offset just past the last bundle component so far. 0 can mean "none", because a visited
    // component is not empty and so ends at 1 or later. Later matches overwrite earlier ones, so
    // the innermost bundle wins: with "app" a bundle extension, "/A.app/Contents/B.app/x" sets 6,
    // then 21.
    std::size_t bundleEnd = 0;
    eachComponent(path.size(), [&](std::string_view component, std::size_t end) {
        const std::string_view extension = pathcomponents::componentExtension(component);
        if (!extension.empty() && QMFileExtensions::MacOSBundleExtensions.contains(extension))
            bundleEnd = end;
    });
    std::string joined;
    if (bundleEnd == 0) return joined;
    // One more than the offset, because a relative path gains a leading slash: "A.app/x" has
    // bundleEnd 5 and gives "/A.app", 6 characters.
    joined.reserve(bundleEnd + 1);
    // Rebuilds the text from components instead of cutting the path at bundleEnd, so that repeated
    // slashes collapse and the result starts with one slash.
    eachComponent(bundleEnd, [&](std::string_view component, std::size_t) {
        joined += '/';
        joined += component;
    });
    return joined;
}

// A user id the cache has no name for becomes the empty text, so callers need no case of their own
// for it.
std::string usernameOf(uid_t uid) {
    return QMUsernameCache::current()->getUsername(uid).value_or("");
}

// Takes the real user id from the audit token, not the effective one; the look-up for a bare path
// further down uses the effective id.
std::string usernameOf(const QMESProcess& process) {
    return usernameOf(audit_token_to_ruid(process.auditToken()));
}

int32_t pidOf(const QMESProcess& process) {
    return audit_token_to_pid(process.auditToken());
}

const std::string& executablePath(const QMESProcess& process) {
    return process.executable()->path();
}

std::optional<CDHash> cdhashOf(const QMESProcess& process) {
    return CDHash::fromByteArray(process.cdhashBytes());
}

// The last path component without its extension.
std::string stemOf(std::string_view path) {
    // For "/Applications/Foo.app" the last component is "Foo.app" with extension "app", so 7 - 3 -
    // 1 = 3 characters remain: "Foo". The extra 1 removes the dot.
    const auto components = pathcomponents::components(path);
    if (components.empty()) return "";
    const std::string_view last = components.back();
    const std::string_view extension = pathcomponents::componentExtension(last);
    if (extension.empty()) return std::string(last);
    return std::string(last.substr(0, last.size() - extension.size() - 1));
}

std::string lastComponentOf(std::string_view path) {
    const auto components = pathcomponents::components(path);
    return components.empty() ? std::string() : std::string(components.back());
}

}  // namespace

// Path and size describe the opened file, while user, pid and CD hash are those of the process
// that opened it. The disk fields follow the opened file's volume, since makeEvent looks up
// parts.path.
template <class EventType>
QMProcessEvent ProcessInfoUtils::getProcessEvent(const QMESExecuteOpenEventMessage<EventType>& openMessage,
                                                 std::string timeStarted, std::string bundlePath) {
    const QMESProcess& launching = *openMessage.launchingProcess();
    const QMESFile& file = *openMessage.executeOpenFile();
    EventParts parts;
    parts.path = file.path();
    // Copied here and moved two lines further on, as both bundle fields take the same text;
    // swapping the two would leave this one with a moved-from string.
    parts.bundlePath = bundlePath;
    parts.launchingProcessPath = executablePath(launching);
    parts.launchingProcessBundlePath = std::move(bundlePath);
    parts.username = usernameOf(launching);
    parts.pid = pidOf(launching);
    parts.fileSize = file.size();
    parts.timeStarted = std::move(timeStarted);
    parts.cdhash = cdhashOf(launching);
    return makeEvent(std::move(parts));
}

ProcessInfoUtils::ExecutedProgram ProcessInfoUtils::executedProgram(const QMESProcess& newImage,
                                                                    bool withCDHash) {
    return executedProgram(newImage, withCDHash, *QMUsernameCache::current());
}

ProcessInfoUtils::ExecutedProgram ProcessInfoUtils::executedProgram(const QMESProcess& newImage,
                                                                    bool withCDHash,
                                                                    QMUsernameCache& usernames) {
    // Only the launcher's arguments name its program: any other's are not
    // read here, and a repeated execution builds none.
    static const std::vector<std::string> unread;
    // The path, size and hash all start from this executable, which must be present. The
    // references put in the result point at text owned elsewhere, so no local string may be used
    // for them.
    const QMESFile& executable = *newImage.executable();
    const std::string& path = executable.path();
    return ExecutedProgram{BundleHelper::xpcproxyProgramPath(
                               path, path == BundleHelper::xpcproxyPath ? newImage.args() : unread),
                           usernames.usernameOnThisThread(audit_token_to_ruid(newImage.auditToken())),
                           executable.size(), withCDHash ? cdhashOf(newImage) : std::nullopt};
}

template <class EventType>
std::optional<QMProcessEvent> ProcessInfoUtils::getProcessEvent(
    const QMESExecuteProcessEventMessage<EventType>& executeMessage, std::string timeStarted) {
    const std::shared_ptr<QMESProcess>& process = executeMessage.process();
    // Must precede the call below, which dereferences the process both for the program and for the
    // record.
    if (!process) return std::nullopt;
    return getProcessEvent(executeMessage, std::move(timeStarted), executedProgram(*process));
}

template <class EventType>
QMProcessEvent ProcessInfoUtils::getProcessEvent(
    const QMESExecuteProcessEventMessage<EventType>& executeMessage, std::string timeStarted,
    ExecutedProgram program) {
    // Only the volume is added here. It is looked up by the image's own path, not by program.path,
    // which can name another executable when the launch proxy runs.
    return getProcessEvent(executeMessage, std::move(timeStarted), program,
                           diskOf(*executeMessage.process()));
}

std::optional<DiskInfo> ProcessInfoUtils::diskOf(const QMESProcess& newImage) {
    return DiskTracker::shared()->getDiskInfo(executablePath(newImage));
}

template <class EventType>
QMProcessEvent ProcessInfoUtils::getProcessEvent(
    const QMESExecuteProcessEventMessage<EventType>& executeMessage, std::string timeStarted,
    const ExecutedProgram& program, const std::optional<DiskInfo>& disk) {
    // Both processes are dereferenced unchecked: the caller guarantees the new image, as the
    // overload returning an optional does by testing it first.
    const QMESProcess& process = *executeMessage.process();
    const QMESProcess& launching = *executeMessage.launchingProcess();
    // The bundle is derived from this path and not from program.path. For the launch proxy the two
    // differ, so the recorded path may lie in a bundle that the recorded bundle path does not
    // name.
    const std::string& imagePath = executablePath(process);
    const std::string& launchingPath = executablePath(launching);
    // The record makeEvent would build.
    static const std::optional<std::string> noText;
    // The program is const, so its hash is copied once here and that copy is moved into the
    // record.
    std::optional<CDHash> cdhash = program.cdhash;
    // Built without EventParts or makeEvent, so a change to what makeEvent records must be made
    // here too. The user name is copied, because the program merely refers to the cache's text,
    // which a later look-up on this thread may replace. The static noText serves as the absent
    // value for both disk texts.
    return QMProcessEvent(
        QMProcessEvent::Execution{}, program.path, bundlePathOf(imagePath), launchingPath,
        bundlePathOf(launchingPath), std::string(program.username),
        disk && disk->isEncrypted ? QMEncryptionStatus::encrypted : QMEncryptionStatus::notEncrypted,
        process.argsCopy(), pidOf(launching), program.fileSize, std::move(timeStarted),
        disk ? disk->serialNumber : noText, disk ? disk->deviceProtocol : noText, disk && disk->isNetwork,
        std::move(cdhash));
}

// Unlike an exec, the record takes pid and user from the message's process, not from the launching
// one, and the path is the executable's own even for the launch proxy. No CD hash is set.
template <class EventType>
std::optional<QMProcessEvent> ProcessInfoUtils::getMappingProcessEvent(
    const QMESExecuteProcessEventMessage<EventType>& message, std::string timeStarted) {
    const std::shared_ptr<QMESProcess>& process = message.process();
    if (!process) return std::nullopt;
    const QMESProcess& launching = *message.launchingProcess();
    EventParts parts;
    parts.path = executablePath(*process);
    parts.bundlePath = bundlePathOf(parts.path);
    parts.launchingProcessPath = executablePath(launching);
    parts.launchingProcessBundlePath = bundlePathOf(parts.launchingProcessPath);
    parts.username = usernameOf(*process);
    parts.pid = pidOf(*process);
    parts.fileSize = process->executable()->size();
    parts.timeStarted = std::move(timeStarted);
    return makeEvent(std::move(parts));
}

// Path, bundle and disk fields follow the source file, but the size is that of the issuing
// process's executable, so it must not be read as the file's size.
template <class EventType>
std::optional<QMProcessEvent> ProcessInfoUtils::getProcessEvent(
    const QMESFcntlEventMessage<EventType>& fcntlMessage, std::string timeStarted) {
    const std::shared_ptr<QMESFile>& file = fcntlMessage.sourceFile();
    if (!file) return std::nullopt;
    const QMESProcess& launching = *fcntlMessage.launchingProcess();
    EventParts parts;
    parts.path = file->path();
    parts.bundlePath = bundlePathOf(parts.path);
    parts.launchingProcessPath = executablePath(launching);
    parts.launchingProcessBundlePath = bundlePathOf(parts.launchingProcessPath);
    parts.username = usernameOf(launching);
    parts.pid = pidOf(launching);
    parts.fileSize = launching.executable()->size();
    parts.timeStarted = std::move(timeStarted);
    return makeEvent(std::move(parts));
}

// Describes the process by itself: the launching process's path and bundle stay empty, and so do
// the arguments.
QMProcessEvent ProcessInfoUtils::getProcessEvent(const QMESProcess& process, std::string timeStarted) {
    EventParts parts;
    parts.path = executablePath(process);
    parts.bundlePath = bundlePathOf(parts.path);
    parts.username = usernameOf(process);
    parts.pid = pidOf(process);
    parts.fileSize = process.executable()->size();
    parts.timeStarted = std::move(timeStarted);
    parts.cdhash = cdhashOf(process);
    return makeEvent(std::move(parts));
}

QMProcessEvent ProcessInfoUtils::getProcessEvent(const std::string& path, std::string timeStarted,
                                                 int32_t pid, std::optional<std::string> username,
                                                 QMEventActionType eventType) {
    // Starts as the given path and stays so when a bundle's executable can't be resolved; the pid
    // search and the size look-up then work on the bundle path itself.
    std::string workingPath = path;
    const bool isBundle =
        QMFileExtensions::MacOSBundleExtensions.contains(pathcomponents::pathExtension(path));
    if (isBundle) {
        if (auto executable = BundleHelper::getExecutablePath(path)) workingPath = std::move(*executable);
    }
    // A found pid replaces the negative one; otherwise the record keeps the negative value. The
    // user is looked up only in this branch, so a caller that passes a pid without a name gets an
    // empty user name.
    if (pid < 0) {
        // A resolved executable without extension, such as
        // "/Applications/Foo.app/Contents/MacOS/Foo", is matched by exact path. An unresolved
        // "/Applications/Foo.app" still has its extension, so the flag lets getPid search under
        // the bundle.
        if (const auto found = getPid(workingPath, isBundle)) {
            pid = *found;
            if (!username) {
                // The process may have ended since its pid was found; without a user id the name
                // stays unset and becomes the empty text below.
                if (const auto uid = currentProcessInfoSource()->effectiveUid(pid))
                    username = usernameOf(*uid);
            }
        }
    }
    int64_t fileSize = 0;
    // The running process's executable is asked first, and the file on disk only when that gives
    // no size.
    if (const auto mapped = LibProc::getExecutableSize(pid)) {
        fileSize = *mapped;
    } else {
        // A missing or unreadable file makes the size look-up throw; catching it here keeps the
        // promise that building a record doesn't fail for want of a size.
        try {
            fileSize = QMFileHelper::sizeForFile(workingPath);
        } catch (const std::exception&) {
            fileSize = 0;
        }
    }
    EventParts parts;
    parts.eventType = eventType;
    // Uses the path as given, so a bundle passed in is recorded as the bundle while `path` below
    // becomes its executable.
    parts.bundlePath = bundlePathOf(path);
    // Moved only now, after the pid search and both size look-ups have read it.
    parts.path = std::move(workingPath);
    parts.username = std::move(username).value_or("");
    parts.pid = pid;
    parts.fileSize = fileSize;
    parts.args = {""};
    parts.timeStarted = std::move(timeStarted);
    return makeEvent(std::move(parts));
}

// Size, pid and user are taken as the caller states them; nothing is looked up but the volume of
// the new file. An absent user name or maintenance id becomes the empty text.
QMProcessEvent ProcessInfoUtils::getInstallProcessEvent(const std::string& filePath,
                                                        const std::string& installerPath, int32_t pid,
                                                        std::string timeStarted, int64_t fileSize,
                                                        std::optional<std::string> username,
                                                        std::optional<std::string> maintenanceId,
                                                        std::string installedBy) {
    EventParts parts;
    parts.maintenanceId = std::move(maintenanceId).value_or("");
    parts.eventType = QMEventActionType::install;
    parts.path = filePath;
    parts.bundlePath = bundlePathOf(filePath);
    parts.launchingProcessPath = installerPath;
    parts.launchingProcessBundlePath = bundlePathOf(installerPath);
    parts.username = std::move(username).value_or("");
    parts.pid = pid;
    parts.fileSize = fileSize;
    parts.timeStarted = std::move(timeStarted);
    parts.args = {""};
    // Makes a list of exactly one entry, even when the given text is empty.
    parts.installedBy = {std::move(installedBy)};
    return makeEvent(std::move(parts));
}

std::optional<int32_t> ProcessInfoUtils::getPid(const std::string& path, bool searchInBundle) {
    // Several processes can run the same executable; the first one listed is taken.
    if (pathcomponents::pathExtension(path).empty()) {
        const auto pids = LibProc::getPidsByExecutablePath(path);
        if (pids.empty()) return std::nullopt;
        return pids.front();
    }
    // A path with an extension that isn't to be searched as a bundle has no other rule to match
    // by.
    if (!searchInBundle) return std::nullopt;
    const std::string programName = stemOf(path);
    const auto source = currentProcessInfoSource();
    for (const pid_t pid : LibProc::getPids(path, "")) {
        const auto processPath = source->pidPath(pid);
        // A process can end between the listing and this question, so one without a path is passed
        // over and the search goes on.
        if (!processPath || processPath->empty()) continue;
        // The whole component must equal the stem: for "/Applications/Foo.app" a process named
        // "Foo" matches, while "Foo Helper" under the same bundle does not.
        if (lastComponentOf(*processPath) == programName) return pid;
    }
    return std::nullopt;
}

// The template bodies are visible only in this source, so other sources link against these
// instantiations. The list must agree with the extern declarations in the header: an overload
// declared there but left out here ends in an undefined symbol at link time.
#define QM_PROCESS_INFO_INSTANTIATE(E)                                                                  \
    template QMProcessEvent ProcessInfoUtils::getProcessEvent(const QMESExecuteOpenEventMessage<E>&,    \
                                                              std::string, std::string);                \
    template std::optional<QMProcessEvent> ProcessInfoUtils::getProcessEvent(                           \
        const QMESExecuteProcessEventMessage<E>&, std::string);                                         \
    template QMProcessEvent ProcessInfoUtils::getProcessEvent(const QMESExecuteProcessEventMessage<E>&, \
                                                              std::string, ExecutedProgram);            \
    template QMProcessEvent ProcessInfoUtils::getProcessEvent(const QMESExecuteProcessEventMessage<E>&, \
                                                              std::string, const ExecutedProgram&,      \
                                                              const std::optional<DiskInfo>&);          \
    template std::optional<QMProcessEvent> ProcessInfoUtils::getMappingProcessEvent(                    \
        const QMESExecuteProcessEventMessage<E>&, std::string);                                         \
    template std::optional<QMProcessEvent> ProcessInfoUtils::getProcessEvent(                           \
        const QMESFcntlEventMessage<E>&, std::string);
// One line for each event type; a further type needs its line both here and in the header.
QM_PROCESS_INFO_INSTANTIATE(QMESNotifyEventType)
QM_PROCESS_INFO_INSTANTIATE(QMESAuthEventType)
#undef QM_PROCESS_INFO_INSTANTIATE

}  // namespace qm
