#include "agent/application-control/ApplicationControlEventMonitor.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/endpoint-security/ESUtils.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/Logger.h"
#include "shared/files/HashError.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMChromiumExtensionUtils.h"
#include "shared/foundation/QMDataHelpers.h"
#include "shared/foundation/QMFileExtensions.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMPathComponents.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm {

namespace {

using A = QMESAuthEventType;

// How long a repeated block stays quiet towards the user and the blocked list.
constexpr auto kRepeatNotificationInterval = std::chrono::seconds(60);

// A handle on one process: a signal sent through it reaches that process or
// nothing, never one the system later handed the same pid.
UniqueFd openProcessHandle(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void killProcess(const UniqueFd& process) {
    if (process) ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
}

// Whether the decision the calling thread is making was judged on a shortage
// that passes (see QMUserWorkLanes::Decision). A decision that asks it more
// than once reads its lane's decision once and passes it.
bool isJudgedOnAShortage(const QMUserWorkLanes::Decision* decision = QMUserWorkLanes::Decision::current()) {
    return decision && decision->isJudgedOnAShortage();
}

// `giving` as it gives a verdict that the facility must not keep.
ESVerdictGiving uncached(const ESVerdictGiving& giving) {
    ESVerdictGiving once = giving;
    once.cachesAllow = false;
    once.cachesBlock = false;
    return once;
}

// The result of a verdict given as `giving` gives it, kept by no cache when it
// rests on a shortage.
// `kept`: whether the decision read the very file its message names, and
// so may be kept at all.
QMESAuthResult resultOfDecision(const ESVerdictGiving& giving, QMESAccessType access, bool kept = true) {
    return !kept || isJudgedOnAShortage() ? uncached(giving).resultOf(access) : giving.resultOf(access);
}

// The identity a record of the hash cache is bound to, as the message's
// record of the file gives it.
BaselineFileIdentity identityNamed(const es_stat_t& named) {
    struct stat status {};
    status.st_dev = named.st_dev;
    status.st_ino = named.st_ino;
    status.st_size = named.st_size;
    status.st_mtim = named.st_mtimespec;
    status.st_ctim = named.st_ctimespec;
    return BaselineFileIdentity::of(status);
}

bool isBlockingAction(QMPolicyActionId action) {
    return action == QMPolicyActionId::deny || action == QMPolicyActionId::denyWithRequest;
}

// The time strings have a resolution of one second, and a repeated block
// needs one each time: every thread keeps the last one it formatted.
std::string utcTimeString(const QMTimeFormatter& formatter, std::chrono::system_clock::time_point now) {
    thread_local std::chrono::system_clock::time_point second = std::chrono::system_clock::time_point::min();
    thread_local std::string text;
    const auto thisSecond = std::chrono::floor<std::chrono::seconds>(now);
    if (thisSecond != second) {
        text = formatter.getUTCTimeString(thisSecond);
        second = thisSecond;
    }
    return text;
}

// The text of this thread's last permit probe, put together in the thread's
// own buffer: asking builds no permit and, once the buffer has grown,
// allocates nothing.
std::string& permitProbeText() {
    thread_local std::string text;
    return text;
}

std::string upperCasedASCII(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return text;
}

}  // namespace

ApplicationControlEventMonitor::ApplicationControlEventMonitor(
    std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
    std::shared_ptr<PolicyDatabase> policyDatabase,
    std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
    std::shared_ptr<EventsCacheManager> eventsCacheManager, std::shared_ptr<FileInstallStorage> fileInstalls,
    std::shared_ptr<Clock> clock, bool isSIPEnabled, std::shared_ptr<QMUsernameCache> usernames)
    : policyDatabase_(std::move(policyDatabase)),
      certificateAndHashCache_(std::move(certificateAndHashCache)),
      policyStorage_(std::move(policyStorage)),
      eventsCacheManager_(std::move(eventsCacheManager)),
      fileInstalls_(std::move(fileInstalls)),
      clock_(std::move(clock)),
      isSIPEnabled_(isSIPEnabled),
      usernames_(std::move(usernames)) {
    setRunning(true);
}

const std::vector<QMESAuthEventType>& ApplicationControlEventMonitor::authEventTypes() {
    static const std::vector<QMESAuthEventType> types{A::open, A::mmap, A::exec};
    return types;
}

void ApplicationControlEventMonitor::setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate) {
    eventsMonitorDelegate_.set(std::move(delegate));
}

std::shared_ptr<EventsMonitorDelegate> ApplicationControlEventMonitor::eventsMonitorDelegate() const {
    return eventsMonitorDelegate_.get();
}

void ApplicationControlEventMonitor::setAuditOnlyMode(bool enabled) {
    Logger::shared()->info(std::string("Application Control: Audit only mode is ") +
                           (enabled ? "enabled" : "disabled"));
    isAuditOnlyModeEnabled_.store(enabled);
}

bool ApplicationControlEventMonitor::isMonitorOnly(QMMonitorOnly monitorOnly) const {
    switch (monitorOnly) {
        case QMMonitorOnly::monitor:
            return true;
        case QMMonitorOnly::inherit: {
            if (isAuditOnlyModeEnabled_.load()) return true;
            const auto maintenance = policyDatabase_ ? policyDatabase_->maintenanceModeStorage() : nullptr;
            if (!maintenance) return true;
            const MaintenanceModeFlags flags = maintenance->getMaintenanceModeFlags();
            return flags.applicationMonitorOnly || flags.installation || flags.learning ||
                   flags.learningHashOnly;
        }
        default:
            return false;
    }
}

std::string ApplicationControlEventMonitor::applicationMaintenanceId() const {
    const auto maintenance = policyDatabase_ ? policyDatabase_->maintenanceModeStorage() : nullptr;
    if (!maintenance) return "";
    return maintenance->getApplicationMaintenanceId().value_or("");
}

// ---- Opens and mappings ------------------------------------------------------

std::optional<QMESAuthResult> ApplicationControlEventMonitor::handleExecuteOpenEvent(
    const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer) {
    const auto& file = message.executeOpenFile();
    if (!file) return std::nullopt;
    const std::string& path = file->path();
    const std::string& openerPath = message.launchingProcess()->executable()->path();
    const QMBrowserType browserType = QMBrowserUtils::getBrowserTypeForOpenExtensionFile(openerPath, path);
    if (browserType == QMBrowserType::firefox || browserType == QMBrowserType::chromium)
        return handleBrowserExtensionOpenEvent(message, browserType, answer);
    const std::string_view extension = pathcomponents::pathExtension(path);
    const bool isPackage =
        !extension.empty() && std::ranges::find(QMFileExtensions::PackageExtensions, extension) !=
                                  QMFileExtensions::PackageExtensions.end();
    if (isPackage && (file->mode() & S_IFMT) != S_IFDIR) return handlePackageOpenEvent(message, answer);
    return std::nullopt;
}

std::optional<QMESAuthResult> ApplicationControlEventMonitor::handleBrowserExtensionOpenEvent(
    const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, QMBrowserType browserType,
    ESDecisionAnswer* answer) {
    const std::string timeStarted = timeFormatter_.getUTCTimeString(message.timeStarted());
    QMProcessEvent event = ProcessInfoUtils::getProcessEvent(message, timeStarted, "");
    if (browserType == QMBrowserType::chromium) {
        const std::string filePath = event.path();
        std::optional<std::string> name;
        if (const auto manifest = QMChromiumExtensionUtils::getExtensionManifestPath(filePath))
            name = QMChromiumExtensionUtils::getExtensionName(*manifest);
        event.setApplicationName(name.value_or(""));
        if (const auto folder = QMChromiumExtensionUtils::getExtensionPath(filePath)) {
            // The folder is its owner's: the walk and the digests are bounded
            // as a single file's are, and a folder beyond the bounds is judged
            // without digests, as one that cannot be read.
            constexpr auto limit = static_cast<uint64_t>(HashUtils::decisionHashLimit);
            const std::optional<std::vector<std::string>> listed = QMBrowserUtils::getChromiumExtensionFiles(
                *folder, QMBrowserUtils::maximumDecisionExtensionEntries);
            if (!listed)
                Logger::shared()->error(
                    "Application Control: Cannot get SHA256 hash for browser extension. "
                    "Folder '" +
                    *folder + "' holds more than " +
                    std::to_string(QMBrowserUtils::maximumDecisionExtensionEntries) +
                    " entries walked for a decision");
            const std::vector<std::string> files = listed.value_or(std::vector<std::string>{});
            std::vector<std::pair<std::string, int64_t>> sized;
            sized.reserve(files.size());
            for (const auto& file : files) {
                try {
                    sized.emplace_back(file, QMFileHelper::sizeForFile(file));
                } catch (const std::exception&) {
                    // A file whose size cannot be read is left out of the list's MD5.
                }
            }
            // The folder's digests read its files on its user's lane, by
            // their bytes; with no time for them it is judged unread.
            uint64_t folderBytes = 0;
            for (const auto& [file, size] : sized)
                folderBytes += static_cast<uint64_t>(std::max<int64_t>(size, 0));
            QMUserWorkLanes::Decision* const ofUser = QMUserWorkLanes::Decision::current();
            std::optional<QMUserWorkLanes::Slot> slot =
                ofUser ? ofUser->enterHeavyWork(std::min(folderBytes, 2 * limit)) : std::nullopt;
            const bool inTime = !ofUser || slot.has_value();
            const auto md5 = inTime ? HashUtils::md5(std::move(sized), limit) : std::nullopt;
            const auto identifier = QMChromiumExtensionUtils::getExtensionID(filePath);
            std::optional<std::string> sha256;
            try {
                if (listed && inTime) sha256 = HashUtils::sha256(files, limit);
            } catch (const HashError& error) {
                Logger::shared()->error(
                    "Application Control: Cannot get SHA256 hash for browser extension. " +
                    error.description());
            }
            event.setPath(*folder);
            QMExecutableHashInfo hashInfo(
                MD5Hash::fromHexStrWithoutSizeCheck(md5.value_or("")),
                sha256 ? std::optional(SHA256Hash::fromHexStrWithoutSizeCheck(*sha256)) : std::nullopt,
                std::nullopt,
                identifier
                    ? std::optional(QMStringHash::fromHexStrWithoutSizeCheck(upperCasedASCII(*identifier)))
                    : std::nullopt,
                std::nullopt);
            event.setExecutableHashInfo(std::move(hashInfo));
        }
    }
    const ESVerdictGiving giving{answer, true, true, {}};
    bool kept = true;
    const QMESAccessType access =
        decideEvent(timeStarted, event, false, giving, message.executeOpenFile()->status(), &kept);
    return resultOfDecision(giving, access, kept);
}

std::optional<QMESAuthResult> ApplicationControlEventMonitor::handlePackageOpenEvent(
    const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer) {
    // Taken while the installer still waits in its open, before a decision
    // that may hash a large package: should the installer end meanwhile,
    // its pid may go to another process, which must not be the one killed.
    const UniqueFd opener = openProcessHandle(audit_token_to_pid(message.launchingProcess()->auditToken()));
    const std::string timeStarted = timeFormatter_.getUTCTimeString(message.timeStarted());
    QMProcessEvent event = ProcessInfoUtils::getProcessEvent(message, timeStarted, "");
    // The installer would go on without the package's contents; stopping it
    // before the block goes out keeps a half-done install off the machine.
    // An installer the deadline guard let open the package has its contents
    // and is left alone.
    const ESVerdictGiving giving{answer, true, false, [&opener] { killProcess(opener); }};
    bool kept = true;
    const QMESAccessType access =
        decideEvent(timeStarted, event, false, giving, message.executeOpenFile()->status(), &kept);
    return resultOfDecision(giving, access, kept);
}

std::optional<ApplicationPolicyInternalStorage::UnreadContent>
ApplicationControlEventMonitor::unreadContent() {
    return unreadContent(QMUserWorkLanes::Decision::current());
}

std::optional<ApplicationPolicyInternalStorage::UnreadContent> ApplicationControlEventMonitor::unreadContent(
    const QMUserWorkLanes::Decision* decision) {
    if (!decision || !decision->isJudgedOnAShortage()) return std::nullopt;
    return ApplicationPolicyInternalStorage::UnreadContent{
        .digests = decision->judgedWithoutHash(),
        .signature = decision->judgedWithoutSignature() || decision->listRefusedForRoom()};
}

std::optional<QMESAuthResult> ApplicationControlEventMonitor::handleMmapEvent(
    const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer) {
    const auto& process = message.process();
    if (!process) return std::nullopt;
    const uint8_t fileType = ESUtils::getExecutableFileType(*process->executable(),
                                                            message.launchingProcess()->executable()->path());
    if (fileType == 0) return std::nullopt;
    const std::string timeStarted = timeFormatter_.getUTCTimeString(message.timeStarted());
    auto event = ProcessInfoUtils::getProcessEvent(message, timeStarted);
    if (!event) return std::nullopt;
    // Libraries are judged by content: their CD hash is the loader's business.
    const ESVerdictGiving giving{answer, true, true, {}};
    bool kept = true;
    const QMESFile& mapped = *process->executable();
    const QMESAccessType access =
        decideEvent(timeStarted, *event, fileType == 2, giving,
                    event->path() == mapped.path() ? mapped.status() : nullptr, &kept);
    return resultOfDecision(giving, access, kept);
}

// ---- One execution -----------------------------------------------------------

// An execution as a new decision reads it. The views are of the record
// when the caller gave one, else of the message and of this thread's
// user name, which outlive the decision; `make` makes the record on first
// need, in place: moved, its two dozen fields would each be moved.
struct ApplicationControlEventMonitor::NewExecution {
    using Make = QMProcessEvent (*)(const void* source);

    NewExecution(const std::string& path, std::string_view username, std::string_view launchingProcessPath,
                 const std::optional<std::string>& driveType, int64_t fileSize, std::size_t pathHash,
                 const FileBinding& binding, const QMESOpenedFile* file, const std::string& timeStarted,
                 QMProcessEvent* given, Make make = nullptr, const void* source = nullptr)
        : path(path),
          username(username),
          launchingProcessPath(launchingProcessPath),
          driveType(driveType),
          fileSize(fileSize),
          pathHash(pathHash),
          binding(binding),
          file(file),
          timeStarted(timeStarted),
          record(given),
          make_(make),
          source_(source) {}
    NewExecution(const NewExecution&) = delete;
    NewExecution& operator=(const NewExecution&) = delete;
    ~NewExecution() {
        if (made_) record->~QMProcessEvent();
    }

    QMProcessEvent& madeRecord() {
        if (!record) {
            record = ::new (static_cast<void*>(storage_)) QMProcessEvent(make_(source_));
            made_ = true;
        }
        return *record;
    }

    const std::string& path;
    const std::string_view username;
    const std::string_view launchingProcessPath;
    const std::optional<std::string>& driveType;
    const int64_t fileSize;
    const std::size_t pathHash;
    const FileBinding& binding;
    // The one open of the file the digests are read from; none when the
    // event brought the digests of its own.
    const QMESOpenedFile* const file;
    const std::string& timeStarted;
    // The caller's record, or the one made here; none until one is.
    QMProcessEvent* record;
    // Set when the file changed while the decision read it: the verdict is
    // a block that no cache may keep.
    bool changedWhileRead = false;
    // The identity already had of the very file the message names, which
    // then is not opened; none when the decision takes its own.
    QMExecutableHashInfo* hashed = nullptr;

  private:
    const Make make_;
    const void* const source_;
    bool made_ = false;
    alignas(QMProcessEvent) unsigned char storage_[sizeof(QMProcessEvent)];
};

QMESAccessType ApplicationControlEventMonitor::handleExecuteEvent(const std::string& timeStarted,
                                                                  QMProcessEvent processEvent,
                                                                  bool isScript) {
    return decideEvent(timeStarted, processEvent, isScript, ESVerdictGiving{});
}

QMESAccessType ApplicationControlEventMonitor::decideEvent(const std::string& timeStarted,
                                                           QMProcessEvent& processEvent, bool isScript,
                                                           const ESVerdictGiving& giving,
                                                           const es_stat_t* named, bool* kept) {
    const QMExecutableHashInfo& received = processEvent.executableHashInfo();
    std::optional<CDHash> cdHash = isScript ? std::nullopt : received.cdhash;
    // Zeros name no file: taken for an identity, they would give every
    // unsigned program at a path the cache entries of the first one judged.
    if (cdHash && isUnsignedProcessCDHash(cdHash->hexStr())) cdHash.reset();
    const std::string& path = processEvent.path();
    const std::size_t pathHash = PermitEventsCache::hashOf(path);
    const auto unseen = checkUnseen(path, pathHash, processEvent.fileSize(), processEvent.username(),
                                    cdHash ? std::optional(cdHash->hexStr()) : std::nullopt);
    if (unseen == Unseen::allowed) return QMESAccessType::allow;
    std::optional<MD5Hash> md5 = received.md5Hash;
    // An event whose digests came with it (a browser extension's, over its
    // folder) is judged by them; any other file is read once, here.
    const bool ownDigests = md5.has_value();
    QMESOpenedFile file;
    FileBinding binding;
    if (!ownDigests) {
        file.open(path, named);
        if (file.state() == QMESOpenedFile::State::swapped) {
            if (kept) *kept = false;
            return answerSwapped(path, giving);
        }
        binding.take(file, processEvent.fileSize(), !cdHash);
        if (!cdHash) md5 = contentMD5(file, processEvent.fileSize());
        if (!file.isUnchanged()) {
            if (kept) *kept = false;
            return answerSwapped(path, giving);
        }
    }
    if (kept) *kept = !binding.unread;
    std::optional<ESVerdictGiving> once;
    const ESVerdictGiving& given = binding.unread ? once.emplace(uncached(giving)) : giving;
    IdentityHash hash{std::move(cdHash), std::move(md5)};
    if (const auto cached = answerFromEventCaches(path, pathHash, processEvent.username(), hash.text(),
                                                  binding, unseen == Unseen::notPermitted, given))
        return *cached;
    NewExecution execution(path, processEvent.username(), processEvent.launchingProcessPath(),
                           processEvent.fileDeviceType(), processEvent.fileSize(), pathHash, binding,
                           ownDigests ? nullptr : &file, timeStarted, &processEvent);
    const QMESAccessType access = decideNewExecuteEvent(execution, std::move(hash), given);
    if (execution.changedWhileRead && kept) *kept = false;
    return access;
}

std::optional<QMESAuthResult> ApplicationControlEventMonitor::handleExecuteMessage(
    const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, const std::string& timeStarted,
    ESDecisionAnswer* answer) {
    const std::shared_ptr<QMESProcess>& newImage = message.process();
    if (!newImage) return std::nullopt;
    // An exec's allow is not cached, so that each start is asked again; its
    // block is.
    const ESVerdictGiving giving{answer, false, true, {}};
    const auto result = [&giving](QMESAccessType access) { return giving.resultOf(access); };
    // The same steps as handleExecuteEvent, on the fields the record would
    // take from the message: most executions are repeats, and most new
    // decisions are reported to no sink, and building a whole record for one
    // costs more than answering it. A repeat's CD hash text is written into
    // this thread's own buffer, and the CD hash itself made only for a new
    // decision: a repeat then allocates nothing.
    const ProcessInfoUtils::ExecutedProgram program =
        ProcessInfoUtils::executedProgram(*newImage, false, *usernames_);
    thread_local std::string cdHashText;
    const std::vector<uint8_t>& cdHashBytes = newImage->cdhash();
    bool hasCDHash = cdHashBytes.size() * 2 == static_cast<std::size_t>(CDHash::hashSize);
    if (hasCDHash) {
        hexStrInto(cdHashText, cdHashBytes);
        hasCDHash = !isUnsignedProcessCDHash(cdHashText);
    }
    const std::size_t pathHash = PermitEventsCache::hashOf(program.path);
    const auto unseen = checkUnseen(program.path, pathHash, program.fileSize, program.username,
                                    hasCDHash ? std::optional<std::string_view>(cdHashText) : std::nullopt);
    if (unseen == Unseen::allowed) return result(QMESAccessType::allow);
    // The launcher of a service names the program it starts in its
    // arguments: the record is the launcher's, not that program's.
    QMESOpenedFile file;
    const auto openFile = [&] {
        const QMESFile& executable = *newImage->executable();
        file.open(program.path, program.path == executable.path() ? executable.status() : nullptr);
        return file.state() != QMESOpenedFile::State::swapped;
    };
    std::optional<MD5Hash> md5;
    FileBinding binding;
    // A file judged by its MD5 is read before the caches are asked; one with
    // a CD hash, which the kernel took of the very file executed, only for a
    // new decision: most of its executions are repeats the caches answer.
    if (!hasCDHash) {
        if (!openFile()) return uncached(giving).resultOf(answerSwapped(program.path, giving));
        binding.take(file, program.fileSize, true);
        md5 = contentMD5(file, program.fileSize);
        if (!file.isUnchanged()) return uncached(giving).resultOf(answerSwapped(program.path, giving));
    }
    if (const auto cached = answerFromEventCaches(program.path, pathHash, program.username,
                                                  hasCDHash ? std::string_view(cdHashText) : md5->hexStr(),
                                                  binding, unseen == Unseen::notPermitted, giving))
        return result(*cached);
    IdentityHash hash{hasCDHash
                          ? std::optional(CDHash::fromHexStrWithoutSizeCheck(std::string_view(cdHashText)))
                          : std::nullopt,
                      std::move(md5)};
    // A record of the hash cache that holds this CD hash and was taken of a
    // file whose status is the one the message names is of that very file:
    // the open would tell nothing its answer does not.
    std::optional<QMExecutableHashInfo> recorded;
    if (hasCDHash) {
        const QMESFile& executable = *newImage->executable();
        const es_stat_t* named = program.path == executable.path() ? executable.status() : nullptr;
        if (named && !certificateAndHashCache_->recordedExecutableHashInfo(
                         recorded.emplace(), program.path, pathHash, hash.cdHash, identityNamed(*named)))
            recorded.reset();
        if (!recorded) {
            if (!openFile()) return uncached(giving).resultOf(answerSwapped(program.path, giving));
            binding.take(file, program.fileSize, false);
        }
    }
    // The volume is read once: the decision cache keys by its device type,
    // and the record, if it is made, takes its other fields.
    const std::optional<DiskInfo> disk = ProcessInfoUtils::diskOf(*newImage);
    static const std::optional<std::string> noDriveType;
    // The record is made without the CD hash: an exec's record carries no
    // SHA-256 of its own, so the decision gives it the hashed identity, which
    // holds this very CD hash.
    struct Source {
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message;
        const std::string& timeStarted;
        const ProcessInfoUtils::ExecutedProgram& program;
        const std::optional<DiskInfo>& disk;
    } const source{message, timeStarted, program, disk};
    NewExecution execution(
        program.path, program.username, message.launchingProcess()->executable()->path(),
        disk ? disk->deviceProtocol : noDriveType, program.fileSize, pathHash, binding,
        recorded ? nullptr : &file, timeStarted, nullptr,
        [](const void* made) {
            const auto& from = *static_cast<const Source*>(made);
            return ProcessInfoUtils::getProcessEvent(from.message, from.timeStarted, from.program, from.disk);
        },
        &source);
    if (recorded) execution.hashed = &*recorded;
    if (binding.unread) {
        const ESVerdictGiving once = uncached(giving);
        return once.resultOf(decideNewExecuteEvent(execution, std::move(hash), once));
    }
    const QMESAccessType access = decideNewExecuteEvent(execution, std::move(hash), giving);
    return isJudgedOnAShortage() || execution.changedWhileRead ? uncached(giving).resultOf(access)
                                                               : result(access);
}

ApplicationControlEventMonitor::Unseen ApplicationControlEventMonitor::checkUnseen(
    const std::string& path, std::size_t pathHash, int64_t fileSize, const std::string& username,
    std::optional<std::string_view> cdHashText) const {
    if (fileSize == 0) return Unseen::allowed;
    if (isSIPEnabled_) {
        for (const auto& exempt : sipExemptPaths())
            if (path.starts_with(exempt)) return Unseen::allowed;
        return Unseen::toDecide;
    }
    // The file's open costs an open, an fstat and a close on every
    // execution. A repeat its permit entry answers by the CD hash the kernel
    // gave, which is the very file executed, is allowed without it, with
    // nothing cached or reported either way.
    if (cdHashText && isPermitted(path, pathHash, username, *cdHashText)) return Unseen::allowed;
    return cdHashText ? Unseen::notPermitted : Unseen::toDecide;
}

bool ApplicationControlEventMonitor::isPermitted(const std::string& path, std::size_t pathHash,
                                                 const std::string& username, std::string_view hashText,
                                                 std::string_view fileIdentity) const {
    return eventsCacheManager_->permittedApplicationEventsCache.contains(
        path, pathHash,
        CachePermitEvent::applicationControlText(permitProbeText(), path, username, hashText, fileIdentity));
}

void ApplicationControlEventMonitor::FileBinding::take(const QMESOpenedFile& file, int64_t fileSize,
                                                       bool byMD5) {
    unread = !file.isOpened();
    sampled = byMD5 && fileSize > HashUtils::largeFileLimit;
    textSize_ = 0;
    if (!sampled || unread) return;
    identity = BaselineFileIdentity::of(file.status());
    // Written in place: a repeat allocates nothing for it.
    char* at = text_.data();
    char* const end = text_.data() + text_.size();
    for (const int64_t field : {identity->device, identity->inode, identity->size,
                                identity->modificationTimeNs, identity->changeTimeNs}) {
        *at++ = '/';
        at = std::to_chars(at, end, static_cast<uint64_t>(field), 16).ptr;
    }
    textSize_ = static_cast<std::size_t>(at - text_.data());
}

// The identity of a file judged without a CD hash: its content's MD5.
std::optional<MD5Hash> ApplicationControlEventMonitor::contentMD5(const QMESOpenedFile& file,
                                                                  int64_t fileSize) {
    return MD5Hash::fromHexStrWithoutSizeCheck(
        file.isOpened() ? HashUtils::md5OfOpened(file.descriptor(), fileSize,
                                                 static_cast<uint64_t>(HashUtils::decisionHashLimit))
                              .value_or("")
                        : std::string());
}

QMESAccessType ApplicationControlEventMonitor::answerSwapped(const std::string& path,
                                                             const ESVerdictGiving& giving) {
    swappedLine_.note(*clock_, "Application Control: Process " + path +
                                   " has been blocked from execution: the file changed while it was judged");
    // What the modes that only watch let run, they let run whatever it is.
    const QMESAccessType answered =
        isMonitorOnly(QMMonitorOnly::inherit) ? QMESAccessType::allow : QMESAccessType::block;
    uncached(giving).isBlockOvertaken(answered);
    return answered;
}

void ApplicationControlEventMonitor::WindowedLine::note(const Clock& clock, const std::string& line,
                                                        bool isError) {
    constexpr auto kWindow = std::chrono::seconds(60);
    const auto now = clock.now();
    uint64_t before = 0;
    {
        std::lock_guard lock(mutex_);
        if (now < quietUntil_) {
            ++unwritten_;
            return;
        }
        quietUntil_ = now + kWindow;
        before = std::exchange(unwritten_, 0);
    }
    const std::string text =
        before == 0 ? line : line + " (and " + std::to_string(before) + " more since the last such line)";
    if (isError)
        Logger::shared()->error(text);
    else
        Logger::shared()->info(text);
}

ApplicationControlEventMonitor::Sinks ApplicationControlEventMonitor::sinksTakingRecords() const {
    const EventsMonitorDelegateSlot::Use delegate(eventsMonitorDelegate_);
    if (!delegate) return {};
    return {delegate->isRealtimeAuditCollecting(), delegate->isReportingExecutions()};
}

QMESAccessType ApplicationControlEventMonitor::decideNewExecuteEvent(NewExecution& execution,
                                                                     IdentityHash&& hash,
                                                                     const ESVerdictGiving& giving) {
    QMProcessEvent*& record = execution.record;
    const std::optional<CDHash>& cdHash = hash.cdHash;
    // An event that carries its SHA-256 and no CD hash at all stands for a
    // browser extension's whole folder, whose digests are over its scripts:
    // hashing the folder again would lose them.
    const bool isOwnIdentity = [&] {
        if (!record) return false;
        const QMExecutableHashInfo& received = record->executableHashInfo();
        const bool hasSHA256 = received.sha256Hash && !received.sha256Hash->isEmpty();
        return hasSHA256 && (cdHash || !received.cdhash);
    }();
    // The CD hash moves into the hashed identity, whose CD hash is always the
    // one it was asked with: the permit entry reads it there. Whether there
    // was one is asked of this, not of the moved-from value.
    const bool hasCDHash = cdHash.has_value();
    // A file that could not be opened is judged by what is known without its
    // content, and kept by no cache.
    const bool contentUnread = !isOwnIdentity && execution.binding.unread;
    QMUserWorkLanes::Decision* const ofUser = QMUserWorkLanes::Decision::current();
    // Asked before the decision: which sinks would keep its record. A
    // decision none of them keeps, and that stores no block entry, leaves
    // the record unmade, or untouched when the caller gave one.
    const Sinks sinks = sinksTakingRecords();
    const auto keepsRecord = [&](const Verdict& verdict) {
        return verdict.policyActionId != QMPolicyActionId::permit ||
               (!verdict.isImplicitPermit && sinks.audit) || (verdict.reportPolicyAudit && sinks.report);
    };
    bool recorded = false;
    // Under the store's read lock: the decision's texts go into the record
    // straight from where the store keeps them.
    const auto take = [&](const PolicyDecision& decision) {
        const Verdict verdict = verdictOf(decision);
        recorded = keepsRecord(verdict);
        if (recorded) recordDecision(execution.madeRecord(), decision);
        return verdict;
    };

    // The identity the decision is keyed by. It joins the record, when the
    // record is kept, once the decision is made.
    std::optional<QMExecutableHashInfo> ownHashed;
    QMExecutableHashInfo& hashed = execution.hashed ? *execution.hashed : ownHashed.emplace();
    Verdict decision;
    // A block decided before the file is hashed is answered at once, and
    // whether the guard had overtaken it is known from that answer; the
    // monitor-only rule asked for it is the one the record tells.
    std::optional<bool> monitorOnlyBeforeHashing;
    std::optional<bool> overtakenBeforeHashing;
    if (isOwnIdentity) {
        PolicyApplicationInfo lookup = PolicyApplicationInfo::of(*record);
        lookup.pathHash = execution.pathHash;
        decision = policyStorage_->readPolicies(
            [&] { return take(policyStorage_->getPolicyDecision(lookup, false)); });
    } else {
        // A file whose digest costs more than a lookup is first judged by
        // what is known without its content: a rule that blocks it by path
        // does not wait for the digest, which then only completes the record.
        const bool decidedBeforeHashing =
            execution.fileSize > HashUtils::largeFileLimit && policyStorage_->readPolicies([&] {
                QMProcessEvent& lender = execution.madeRecord();
                PolicyApplicationInfo lookup = PolicyApplicationInfo::lentBy(lender, QMExecutableHashInfo());
                lookup.pathHash = execution.pathHash;
                const PolicyDecision* early = policyStorage_->getDecisionBeforeContent(lookup);
                lookup.giveBack(lender);
                if (!early || early->policyActionId == QMPolicyActionId::permit) return false;
                decision = take(*early);
                return true;
            });
        if (decidedBeforeHashing && giving.answer) {
            monitorOnlyBeforeHashing = isMonitorOnly(decision.monitorOnly);
            overtakenBeforeHashing = giving.isBlockOvertaken(
                *monitorOnlyBeforeHashing ? QMESAccessType::allow : QMESAccessType::block);
        }
        if (contentUnread) {
            unreadLine_.note(*clock_,
                             "Application Control: Process " + execution.path +
                                 " cannot be read; it is judged without its content",
                             true);
        } else if (execution.hashed) {
            // Had before the decision, of the file the message names.
        } else if (execution.file) {
            certificateAndHashCache_->getExecutableHashInfo(
                hashed, execution.path, execution.pathHash, execution.fileSize, std::move(hash.cdHash),
                hash.md5, execution.file->descriptor(), BaselineFileIdentity::of(execution.file->status()));
            if (!execution.file->isUnchanged()) {
                execution.changedWhileRead = true;
                return answerSwapped(execution.path, giving);
            }
        } else if (const auto* known = execution.binding.known())
            certificateAndHashCache_->getExecutableHashInfo(hashed, execution.path, execution.pathHash,
                                                            execution.fileSize, std::move(hash.cdHash),
                                                            hash.md5, *known);
        else
            certificateAndHashCache_->getExecutableHashInfo(hashed, execution.path, execution.pathHash,
                                                            execution.fileSize, std::move(hash.cdHash),
                                                            hash.md5);
        // A file his lane had no time for is logged there, once a while for
        // all of them, not once for each.
        if (!contentUnread && (!hashed.sha256Hash || hashed.sha256Hash->isEmpty()) &&
            !(ofUser && ofUser->judgedWithoutHash()))
            Logger::shared()->error("Application Control: SHA256 hash is empty for process " +
                                    execution.path + ". File may be blocked without explicit path policy.");
        // Most decisions are answered by the store's decision cache, asked
        // first through a probe that views the fields where they are. Only a
        // miss needs the whole lookup input: the record lends it its paths
        // and user, which go back to it right after the lookup, and the
        // identity, which comes back here.
        // A file judged without what its read could not fit is decided
        // afresh, so that a rule by that content may still deny it; the
        // decision cache keeps none of it.
        const auto unread = unreadContent(ofUser);
        decision = policyStorage_->readPolicies([&] {
            if (decidedBeforeHashing) return decision;
            // A file that could not be read at all is judged with no
            // content; one whose read did not fit in time, with what it had.
            if (contentUnread || unread) {
                const ApplicationPolicyInternalStorage::UnreadContent missing =
                    contentUnread
                        ? ApplicationPolicyInternalStorage::UnreadContent{.digests = true, .signature = true}
                        : *unread;
                QMProcessEvent& lender = execution.madeRecord();
                PolicyApplicationInfo lookup = PolicyApplicationInfo::lentBy(
                    lender, contentUnread ? QMExecutableHashInfo() : std::move(hashed));
                lookup.pathHash = execution.pathHash;
                const PolicyDecision decided =
                    policyStorage_->getPolicyDecisionWithUnreadContent(lookup, missing);
                lookup.giveBack(lender);
                if (!contentUnread) hashed = std::move(*lookup.executableHashInfo);
                return take(decided);
            }
            const PolicyApplicationInfo::Probe probe{
                execution.path, execution.username, execution.launchingProcessPath, execution.driveType,
                hashed,         execution.pathHash};
            if (const PolicyDecision* cached = policyStorage_->getCachedPolicyDecision(probe))
                return take(*cached);
            QMProcessEvent& lender = execution.madeRecord();
            PolicyApplicationInfo lookup = PolicyApplicationInfo::lentBy(lender, std::move(hashed));
            lookup.pathHash = execution.pathHash;  // the record's path, hashed for the event caches
            const PolicyDecision decided = policyStorage_->getPolicyDecision(lookup, false);
            lookup.giveBack(lender);
            hashed = std::move(*lookup.executableHashInfo);
            return take(decided);
        });
    }

    const bool monitorOnly =
        monitorOnlyBeforeHashing ? *monitorOnlyBeforeHashing : isMonitorOnly(decision.monitorOnly);
    const QMESAccessType accessType =
        decision.policyActionId == QMPolicyActionId::permit ? QMESAccessType::allow : QMESAccessType::block;
    // The monitor-only rule is asked once, so that the answer and the record
    // agree.
    const QMESAccessType answered = monitorOnly ? QMESAccessType::allow : accessType;
    if (recorded) {
        QMProcessEvent& processEvent = *record;
        if (!isOwnIdentity) processEvent.setExecutableHashInfo(std::move(hashed));
        processEvent.setMaintenanceId(applicationMaintenanceId());
        // The routing's record already carries it: copying it again would
        // cost an allocation.
        if (processEvent.timeStarted() != execution.timeStarted)
            processEvent.setTimeStarted(execution.timeStarted);
        // Asked by reference: a conditional between the digest and a
        // temporary empty one would copy the digest.
        static const SHA256Hash noSHA256;
        const auto& sha256 = processEvent.executableHashInfo().sha256Hash;
        processEvent.setInstalledBy(
            fileInstalls_->getInstalledBy(processEvent.path(), sha256 ? *sha256 : noSHA256));
        processEvent.setIsProcessMonitoredOnly(monitorOnly);
    }
    const QMExecutableHashInfo& identity = recorded || isOwnIdentity ? record->executableHashInfo() : hashed;

    static const std::optional<CDHash> noCDHash;
    const std::optional<CDHash>& askedCDHash = !hasCDHash      ? noCDHash
                                               : isOwnIdentity ? cdHash
                                                               : identity.cdhash;
    // A verdict judged on a passing shortage (no time left for the digest,
    // no room for a bundle's list) is this request's alone: neither our
    // caches nor the facility's keep it, so the next start, once the user's
    // flood is over, is judged by the file's whole identity.
    const bool onAShortage = isJudgedOnAShortage(ofUser) || contentUnread;
    // The entry goes in before the answer goes out: a launcher that tries
    // again as soon as it is denied finds it. A block entry keeps the block
    // even when the deadline guard overtakes this one: the policy still
    // denies, and the next start is answered in time from it.
    if (!onAShortage) updateEventCaches(decision, execution, identity, accessType, askedCDHash);
    // Given before anything of the decision is told: only then is it known
    // whether a block took effect or the guard had allowed the execution.
    const bool overtaken = overtakenBeforeHashing ? *overtakenBeforeHashing
                           : onAShortage          ? uncached(giving).isBlockOvertaken(answered)
                                                  : giving.isBlockOvertaken(answered);
    if (decision.policyActionId != QMPolicyActionId::permit) {
        // Denials for want of time come in floods: they are counted on the
        // user's lane and logged a line a while.
        // A file that could not be read at all is no lane's shortage: its
        // block is told as any other.
        const bool countedOnTheLane = isJudgedOnAShortage(ofUser) && !overtaken;
        if (countedOnTheLane)
            ofUser->noteDeniedOnAShortage();
        else
            logNewBlock(execution, overtaken);
    }

    if (recorded) {
        // What the sinks are told is what happened: the program ran, so no
        // blocked item and no notice, and the reports carry a permit.
        if (overtaken) record->setActionId(QMPolicyActionId::permit);
        reportNewDecision(*record, decision, sinks);
    }
    return answered;
}

ApplicationControlEventMonitor::Verdict ApplicationControlEventMonitor::verdictOf(
    const PolicyDecision& decision) {
    return {decision.policyActionId, decision.monitorOnly, decision.reportPolicyAudit,
            decision.isImplicitPermit()};
}

void ApplicationControlEventMonitor::recordDecision(QMProcessEvent& processEvent,
                                                    const PolicyDecision& decision) {
    processEvent.setApplicationAccessId(decision.policyId);
    if (processEvent.applicationName().empty()) processEvent.setApplicationName(decision.applicationName);
    processEvent.setPolicyName(decision.name);
    processEvent.setIsSelfApprovalAllowed(decision.isSelfApprovalAllowed);
    processEvent.setActionId(decision.policyActionId);
}

std::optional<QMESAccessType> ApplicationControlEventMonitor::answerFromEventCaches(
    const std::string& path, std::size_t pathHash, const std::string& username, std::string_view hashText,
    const FileBinding& binding, bool permitAsked, const ESVerdictGiving& giving) {
    if (!binding.cacheable()) return std::nullopt;
    if (!permitAsked && isPermitted(path, pathHash, username, hashText, binding.text()))
        return QMESAccessType::allow;
    // The probe views the identity fields: a lookup builds no entry.
    const CacheApplicationControlBlockEvent::Probe probe{path, username, hashText, pathHash, binding.text()};
    std::optional<QMESAccessType> access;
    eventsCacheManager_->blockedApplicationEventsCache.visitMember(
        path, pathHash, probe, [&](const SharedCacheValue<CacheApplicationControlBlockEvent>& entry) {
            access = answerRepeatedBlock(*entry, giving);
        });
    return access;
}

void ApplicationControlEventMonitor::updateEventCaches(const Verdict& policyDecision,
                                                       const NewExecution& execution,
                                                       const QMExecutableHashInfo& identity,
                                                       QMESAccessType accessType,
                                                       const std::optional<CDHash>& cdHash) {
    const std::string& path = execution.path;
    const FileBinding& binding = execution.binding;
    if (!binding.cacheable()) return;
    if (policyDecision.policyActionId == QMPolicyActionId::permit) {
        const auto& md5 = identity.md5Hash;
        const std::optional<std::string_view> hashText = cdHash ? std::optional(cdHash->hexStr())
                                                         : md5  ? std::optional(md5->hexStr())
                                                                : std::nullopt;
        if (!hashText) return;
        // Every new decision follows a permit probe of its own that missed,
        // of this execution's path and user, whose text is still in this
        // thread's buffer. With a CD hash that text is the permit's: the
        // hashed identity keeps the CD hash it was asked with. An MD5 may
        // have been taken anew meanwhile, so its permit is written again.
        // The cache copies the text into its new entry, which is then the
        // only allocation a new permit costs.
        std::string& text = permitProbeText();
        const std::string_view permit = cdHash
                                            ? std::string_view(text)
                                            : CachePermitEvent::applicationControlText(
                                                  text, path, execution.username, *hashText, binding.text());
        eventsCacheManager_->permittedApplicationEventsCache.insertMissing(path, execution.pathHash,
                                                                           CachePermitEvent::viewing(permit));
        return;
    }
    // Every other decision keeps its record.
    const QMProcessEvent& processEvent = *execution.record;
    const auto& sha256 = processEvent.executableHashInfo().sha256Hash;
    if (sha256 && !sha256->isEmpty())
        eventsCacheManager_->blockedApplicationEventsCache.insert(
            path, execution.pathHash,
            SharedCacheValue<CacheApplicationControlBlockEvent>::make(
                clock_->now(), processEvent, accessType, policyDecision.monitorOnly,
                policyDecision.reportPolicyAudit, std::string(binding.text())));
}

void ApplicationControlEventMonitor::logNewBlock(const NewExecution& execution, bool overtaken) {
    const std::string& path = execution.path;
    const QMProcessEvent& processEvent = *execution.record;
    const std::string monitorMode = processEvent.isProcessMonitoredOnly() ? "true" : "false";
    const auto& sha256 = processEvent.executableHashInfo().sha256Hash;
    if (overtaken) {
        logAllowedAtTheDeadline(path, processEvent.policyName());
    } else if (sha256 && !sha256->isEmpty()) {
        Logger::shared()->info("Application Control: Process " + path +
                               " has been blocked from execution. Policy name: " + processEvent.policyName() +
                               ". Is monitor mode enabled: " + monitorMode);
    } else {
        Logger::shared()->info("Application Control: Process " + path +
                               " has been blocked from execution with empty SHA256 hash. Policy name: " +
                               processEvent.policyName() + ". Is monitor mode enabled: " + monitorMode);
    }
}

QMESAccessType ApplicationControlEventMonitor::answerRepeatedBlock(CacheApplicationControlBlockEvent& entry,
                                                                   const ESVerdictGiving& giving) {
    const std::optional<QMPolicyActionId> storedActionId = entry.processActionId();
    if (!storedActionId) {
        Logger::shared()->error("Application Control: Wrong type of cached process");
        return QMESAccessType::allow;
    }
    const bool monitorOnly = isMonitorOnly(entry.policyMonitorOnlyMode());
    const QMESAccessType answered = monitorOnly ? QMESAccessType::allow : entry.accessType();
    const bool overtaken = giving.isBlockOvertaken(answered);
    if (overtaken) {
        const std::optional<QMProcessEvent> stored = entry.processInfo();
        logAllowedAtTheDeadline(entry.processPath(), stored ? stored->policyName() : std::string());
    }
    reportRepeatedBlock(entry, *storedActionId, monitorOnly, overtaken);
    return answered;
}

void ApplicationControlEventMonitor::logAllowedAtTheDeadline(const std::string& path,
                                                             const std::string& policyName) {
    Logger::shared()->info("Application Control: Process " + path +
                           " has been allowed at the deadline, the decision to block it came too late. "
                           "Policy name: " +
                           policyName + ".");
}

// ---- Reporting ---------------------------------------------------------------

// The live audit and the events reporter get the record only when they said
// they keep it (`sinks`), the blocked list and the user whenever it is due.
void ApplicationControlEventMonitor::reportNewDecision(const QMProcessEvent& processEvent,
                                                       const Verdict& policyDecision, Sinks sinks) {
    const bool toAudit = !policyDecision.isImplicitPermit && sinks.audit;
    const bool toBlockedList =
        isBlockingAction(processEvent.actionId()) && !processEvent.isProcessMonitoredOnly();
    const bool toReport = policyDecision.reportPolicyAudit && sinks.report;
    if (!toAudit && !toBlockedList && !toReport) return;
    const EventsMonitorDelegateSlot::Use delegate(eventsMonitorDelegate_);
    if (!delegate) return;
    if (toAudit) delegate->addRealtimeAuditEvent(processEvent);
    if (toBlockedList) {
        delegate->addBlockedItem(NotificationFileInfo(processEvent));
        delegate->showBlockedProcessNotification(processEvent, policyDecision.policyActionId);
    }
    if (toReport) delegate->reportEvent(processEvent);
}

void ApplicationControlEventMonitor::reportRepeatedBlock(CacheApplicationControlBlockEvent& entry,
                                                         QMPolicyActionId storedActionId, bool monitorOnly,
                                                         bool overtaken) {
    // The stored event is copied only for a sink that takes it: the live
    // audit while it collects, or the notice due once a minute. A repeat
    // neither wants reads no clock either.
    const bool toAudit = [&] {
        const EventsMonitorDelegateSlot::Use delegate(eventsMonitorDelegate_);
        return delegate && delegate->isRealtimeAuditCollecting();
    }();
    // A block the deadline guard overtook is no block: the live audit sees
    // the permit it became, and the next notice stays due.
    const bool blocking = isBlockingAction(storedActionId) && !overtaken;
    if (!toAudit && !blocking) return;
    const auto now = clock_->now();
    // Test and update are separate steps: two repeats at the same instant may
    // both notify, which is harmless.
    const bool noticeDue = blocking && entry.eventDate() < now;
    if (!toAudit && !noticeDue) return;
    // The event answerRepeatedBlock found: an entry's event is replaced,
    // never taken away.
    std::optional<QMProcessEvent> stored = entry.processInfo();
    if (!stored) return;
    QMProcessEvent& storedEvent = *stored;
    // The audit's copy and the one stored for the next notification carry
    // the same time and monitor-only flag; only the stored one gets the
    // current maintenance id.
    storedEvent.setTimeStarted(utcTimeString(timeFormatter_, now));
    storedEvent.setIsProcessMonitoredOnly(monitorOnly);
    if (toAudit) {
        if (const EventsMonitorDelegateSlot::Use delegate(eventsMonitorDelegate_); delegate) {
            if (!overtaken) {
                delegate->addRealtimeAuditEvent(storedEvent);
            } else {
                QMProcessEvent ran = storedEvent;
                ran.setActionId(QMPolicyActionId::permit);
                delegate->addRealtimeAuditEvent(ran);
            }
        }
    }
    if (!noticeDue) return;
    entry.setEventDate(now + kRepeatNotificationInterval);
    storedEvent.setMaintenanceId(applicationMaintenanceId());
    entry.setProcessInfo(storedEvent);
    if (monitorOnly) return;
    if (const EventsMonitorDelegateSlot::Use delegate(eventsMonitorDelegate_); delegate) {
        delegate->showBlockedProcessNotification(storedEvent, storedEvent.actionId());
        delegate->addBlockedItem(NotificationFileInfo(storedEvent));
    }
}

}  // namespace qm
