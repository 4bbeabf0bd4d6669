/*
 * Turns file writes reported by Endpoint Security into install records and audit events; it gives
 * no verdict on the write itself. The two handleEvent overloads pick the written file out of an
 * AUTH or a close message, and handleWrittenFile drops what cannot be an install by its place,
 * kind and content. What remains goes to handleInstalledFile, which hashes it, stores a record,
 * asks the policies and reports to the delegate. A bundle is judged by its main executable first,
 * and then its inner executables take the same path once more. All this runs on the calling
 * thread, including the wait for a file that does not exist yet.
 */
#include "agent/endpoint-security/install-monitor/InstallEventMonitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/files/ExecutableEnumerator.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMFileExtensions.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMFileMonitor.h"
#include "shared/foundation/QMFileTypeUtils.h"
#include "shared/foundation/QMPathComponents.h"

namespace qm {

namespace {

using A = QMESAuthEventType;
using N = QMESNotifyEventType;

constexpr std::string_view kProductBundle = installed::applicationBundle;

bool hasExecuteBit(uint16_t mode) {
    return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A file the message says has content but that reads as empty: a placeholder
// the writer has not filled yet.
bool readsAsEmpty(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming this process's own.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // A file that cannot be opened does not count as empty, so its event goes on to the later
    // checks. A failed read, such as one on a directory, gives -1 and has the same result.
    if (!fd) return false;
    ::lseek(fd.get(), 0, SEEK_SET);
    char byte = 0;
    return ::read(fd.get(), &byte, 1) == 0;
}

// The file an AUTH message wrote, as the kind tells.
const std::shared_ptr<QMESFile>* writtenFile(const QMESFilesystemEventMessage<A>& message) {
    // Null means that this kind of message wrote nothing of interest. The shared pointer behind a
    // non-null result may itself be empty, so handleEvent tests both.
    switch (message.eventType()) {
        case A::create:
        case A::truncate:
            return &message.sourceFile();
        case A::mmap:
            // A mapping counts as a write only when it asks for write access; mapping a library to
            // run it is no install.
            if (message.filesystemAccessType() != QMESFilesystemAccessType::write) return nullptr;
            return &message.sourceFile();
        case A::rename:
        case A::clone:
        case A::copyfile:
        case A::exchangedata:
            // These kinds name two files, and the content ends up at the destination.
            return &message.destinationFile();
        default:
            return nullptr;
    }
}

}  // namespace

// policyDatabase may be null: records are then not persisted and no maintenance id is attached.
// The policy storage, hash cache, install storage and username cache are used without a check and
// must not be null.
InstallEventMonitor::InstallEventMonitor(std::shared_ptr<PolicyDatabase> policyDatabase,
                                         std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
                                         std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
                                         std::shared_ptr<FileInstallStorage> fileInstalls,
                                         std::shared_ptr<Clock> clock, bool isSIPEnabled,
                                         std::shared_ptr<QMUsernameCache> usernames)
    : policyDatabase_(std::move(policyDatabase)),
      policyStorage_(std::move(policyStorage)),
      certificateAndHashCache_(std::move(certificateAndHashCache)),
      fileInstalls_(std::move(fileInstalls)),
      clock_(std::move(clock)),
      isSIPEnabled_(isSIPEnabled),
      usernames_(std::move(usernames)) {}

const std::vector<QMESAuthEventType>& InstallEventMonitor::handledAuthEvents() {
    // Keep this list in step with writtenFile: a kind added here alone would reach handleEvent and
    // be dropped there.
    static const std::vector<QMESAuthEventType> kinds{A::rename,   A::create,       A::truncate, A::clone,
                                                      A::copyfile, A::exchangedata, A::mmap};
    return kinds;
}

const std::vector<QMESNotifyEventType>& InstallEventMonitor::handledNotifyEvents() {
    static const std::vector<QMESNotifyEventType> kinds{N::close};
    return kinds;
}

void InstallEventMonitor::setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate) {
    eventsMonitorDelegate_.setWrappedValue(std::move(delegate));
}

// The delegate is held weakly, so its owner must keep it alive. Callers get a strong pointer for
// one use and must expect null.
std::shared_ptr<EventsMonitorDelegate> InstallEventMonitor::eventsMonitorDelegate() const {
    return eventsMonitorDelegate_.wrappedValue().lock();
}

void InstallEventMonitor::handleEvent(
    const std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>& message) {
    if (!isRunning() || !message) return;
    const auto* file = writtenFile(*message);
    if (!file || !*file) return;
    handleWrittenFile(*message, **file);
}

void InstallEventMonitor::handleEvent(
    const std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>& message) {
    if (!isRunning() || !message || message->eventType() != N::close) return;
    const auto* close = dynamic_cast<const QMESFilesystemCloseEventMessage<N>*>(message.get());
    // Closing a file that was only read is no install. A file still empty when it was created gets
    // its chance here, once its writer closes it.
    if (!close || !close->modified() || !close->sourceFile()) return;
    handleWrittenFile(*message, *close->sourceFile());
}

template <class EventType>
void InstallEventMonitor::handleWrittenFile(const QMESFilesystemEventMessage<EventType>& message,
                                            const QMESFile& file) {
    const std::string& filePath = file.path();
    const uint16_t mode = file.mode();
    const int64_t fileSize = file.size();
    const bool isBundle = isBundleDirectory(filePath, mode);
    if constexpr (std::is_same_v<EventType, A>) {
        // A create that tells of 4096 bytes while the first read returns 0 is left alone, since
        // hashing it now would record the wrong content. Bundles are directories, which have no
        // bytes to read.
        if (message.eventType() == A::create && fileSize != 0 && !isBundle && readsAsEmpty(filePath)) {
            Logger::shared()->debug("Install Monitor: Non zero size file found but content is empty. " +
                                    filePath);
            return;
        }
    }
    const QMESProcess& installer = *message.launchingProcess();
    const std::string& installerPath = installer.executable()->path();

    // The cheap tests on the path come before isInstallCandidate, which may have to look into the
    // file.
    if (filePath.starts_with(kProductBundle) || !isWatchedLocation(filePath)) return;
    if (!isInstallCandidate(installerPath, filePath, fileSize, mode, isBundle)) return;
    if (isSIPEnabled_) {
        for (const auto& protectedPath : sipExemptPaths())
            if (filePath.starts_with(protectedPath)) return;
    } else if (!QMFileHelper::isAbleToOpen(filePath)) {
        return;
    }

    InstalledFile installed;
    installed.timeStarted = timeFormatter_.getUTCTimeString(message.timeStarted());
    installed.filePath = filePath;
    installed.installerPath = installerPath;
    installed.pid = audit_token_to_pid(installer.auditToken());
    installed.fileSize = fileSize;
    // The real user id is used, so a setuid installer is reported under the user who started it.
    // An unknown user leaves the name empty.
    installed.username = usernames_->getUsername(audit_token_to_ruid(installer.auditToken())).value_or("");
    installed.isBundle = isBundle;
    handleInstalledFile(installed, true);
}

void InstallEventMonitor::handleInstalledFile(const InstalledFile& file, bool expandBundle) {
    const std::string& filePath = file.filePath;
    // An AUTH message comes before the operation is carried out, so the path may not exist yet.
    // The wait blocks this thread for at most fileCreationTimeout, and then the event is dropped.
    if (!pathcomponents::itemExists(filePath)) {
        QMFileMonitor fileMonitor(clock_);
        if (!fileMonitor.waitFileCreation(filePath, fileCreationTimeout)) {
            Logger::shared()->debug("Install Monitor: File for install event " + filePath +
                                    " has not been created");
            return;
        }
    }
    // Only the first call for a bundle expands it. The calls for its inner files pass false, which
    // ends the recursion at one level.
    const bool expand = file.isBundle && expandBundle;
    std::string subject = filePath;
    if (expand) {
        auto executable = BundleHelper::getExecutablePath(filePath);
        if (!executable) {
            Logger::shared()->debug("Install Monitor: Cannot get executable for bundle " + filePath);
            return;
        }
        subject = std::move(*executable);
    }

    std::optional<MD5Hash> md5;
    // A failed MD5 does not stop the event; the hash cache is then asked without one.
    if (auto text = HashUtils::md5(subject, file.fileSize))
        md5 = MD5Hash::fromHexStrWithoutSizeCheck(std::move(*text));
    std::optional<std::string> maintenanceId;
    if (const auto maintenance = policyDatabase_ ? policyDatabase_->maintenanceModeStorage() : nullptr)
        maintenanceId = maintenance->getApplicationMaintenanceId();
    QMProcessEvent event = ProcessInfoUtils::getInstallProcessEvent(
        subject, file.installerPath, file.pid, file.timeStarted, file.fileSize, file.username,
        std::move(maintenanceId), file.installerPath);
    QMExecutableHashInfo hashInfo =
        certificateAndHashCache_->getExecutableHashInfo(event.path(), event.fileSize(), std::nullopt, md5);

    // The record keeps the path that was written, so for a bundle it names the directory while the
    // hash is taken for its main executable.
    const QMFileInstall record(filePath, hashInfo.sha256Hash.value_or(SHA256Hash()), file.installerPath,
                               file.timeStarted);
    // Only a new or changed record is persisted, but a repeated install still goes on to the
    // policy decision below.
    if (fileInstalls_->insert(record) != FileInstallStorageInsertResult::notChanged) {
        if (const auto persistent = policyDatabase_ ? policyDatabase_->fileInstallStorage() : nullptr)
            persistent->appendFileInstalls({record});
    }

    PolicyApplicationInfo info = PolicyApplicationInfo::of(event);
    info.executableHashInfo = hashInfo;
    // The decision is taken on the storage's own queue while this thread waits. info holds a copy
    // of the hashes, which is why hashInfo can be moved into the event afterwards.
    const PolicyDecision decision =
        policyStorage_->policiesQueue().sync([&] { return policyStorage_->getPolicyDecision(info, false); });
    // Without an audit to report, a bundle's inner executables are not walked either.
    if (!decision.reportPolicyAudit) return;

    event.setExecutableHashInfo(std::move(hashInfo));
    event.setApplicationAccessId(decision.policyId);
    event.setApplicationName(decision.applicationName);
    event.setPolicyName(decision.name);
    event.setActionId(QMPolicyActionId::none);
    if (const auto delegate = eventsMonitorDelegate()) delegate->addRealtimeAuditEvent(event);
    if (const auto delegate = eventsMonitorDelegate()) delegate->reportEvent(event);
    if (expand) handleBundleExecutables(file, subject);
}

void InstallEventMonitor::handleBundleExecutables(const InstalledFile& bundle,
                                                  const std::string& mainExecutable) {
    // The predicate matches the main executable, which handleInstalledFile has already recorded
    // and reported.
    const ExecutableEnumerator walk(
        bundle.filePath, [&](const std::string& url, const QMStat&) { return url == mainExecutable; });
    for (const ExecutableFile& found : walk) {
        // The copy keeps the installer, pid, user and start time of the bundle's event; only the
        // path and size are the inner file's own.
        InstalledFile inner = bundle;
        inner.filePath = found.url;
        inner.fileSize = found.stat.size();
        inner.isBundle = true;
        handleInstalledFile(inner, false);
    }
}

bool InstallEventMonitor::isBundleDirectory(const std::string& filePath, uint16_t mode) {
    // On a directory the execute bits mean permission to search it.
    if (!hasExecuteBit(mode) || (mode & S_IFMT) != S_IFDIR) return false;
    return QMFileExtensions::MacOSBundleExtensions.contains(pathcomponents::pathExtension(filePath));
}

bool InstallEventMonitor::isWatchedLocation(const std::string& filePath) {
    const auto components = pathcomponents::components(filePath);
    // The components carry no leading slash: /Users/ann/Library/CloudStorage/x gives Users, ann,
    // Library, CloudStorage, x. Index 1, the user's name, may be anything.
    if (components.size() >= 4 && components[0] == "Users" && components[2] == "Library" &&
        components[3] == "CloudStorage")
        return false;
    for (const auto& temporary : GlobalConfig::temporaryFolders())
        if (filePath.starts_with(temporary)) return false;
    return true;
}

bool InstallEventMonitor::isInstallCandidate(const std::string& installerPath, const std::string& filePath,
                                             int64_t fileSize, uint16_t mode, bool isBundle) {
    // A program that writes to its own executable is not taken as installing it.
    if (installerPath == filePath) return false;
    const auto type = static_cast<mode_t>(mode & S_IFMT);
    if (type == S_IFLNK || type == S_IFIFO || type == S_IFBLK || type == S_IFSOCK || type == S_IFCHR)
        return false;
    // This must come before the tests below, since a bundle is a directory and would fail the one
    // for regular files.
    if (isBundle) return true;
    if (fileSize == 0) return false;
    if (type != S_IFREG) return false;
    // Libraries are often installed without execute bits: a.dylib with mode 0644 goes on to the
    // content test, while notes.txt with the same mode stops here.
    if (!hasExecuteBit(mode)) {
        const std::string_view extension = pathcomponents::pathExtension(filePath);
        if (extension != "dylib" && extension != "so") return false;
    }
    // The name and mode are not enough: the file must also be recognised as a script or a binary.
    return QMFileTypeUtils::isScriptFile(filePath, fileSize) ||
           QMFileTypeUtils::isBinaryFile(filePath, fileSize, true);
}

}  // namespace qm
