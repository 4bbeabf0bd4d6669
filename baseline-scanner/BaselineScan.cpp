/*
 * Walks the system tree on a thread of its own and turns the executables found into records with
 * digests, signing data, disk details and the matching policy. scanAll goes through the roots,
 * scanRoot filters and groups, makeBaselineRecord fills in each record, and handOver gives full
 * groups to the delegate on the walk's thread. Files are opened by their disk path, while rules
 * and records use the name systemName derives from it. The exclusions have no lock, so set them
 * before startScan. A stopped walk ends without telling the delegate that it finished.
 */
#include "baseline-scanner/BaselineScan.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>

#include "platform/root/SystemPath.h"
#include "shared/base/Logger.h"
#include "shared/files/CertificateUtils.h"
#include "shared/files/HashError.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMFileSystemHelpers.h"
#include "shared/foundation/QMTextHelpers.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/policy/PolicyApplicationInfo.h"

namespace qm::scanner {

namespace {

// Both the event and the policy lookup carry this user name, so the decision is made for the same
// user the record shows.
constexpr std::string_view kUserName = "Quillmark";
// Linux puts the names of ordinary extended attributes in this namespace.
constexpr std::string_view kUserNamespace = "user.";

// The kernel's pseudo file systems: they hold no programs, and some (proc's
// task folders, sysfs's links) never end.
constexpr std::array<int64_t, 20> kPseudoFileSystems = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,    TRACEFS_MAGIC,      SECURITYFS_MAGIC,   BPF_FS_MAGIC,       PSTOREFS_MAGIC,
    BINFMTFS_MAGIC,   HUGETLBFS_MAGIC,    EFIVARFS_MAGIC,     NSFS_MAGIC,         SELINUX_MAGIC,
    SMACK_MAGIC,      AUTOFS_SUPER_MAGIC,
    0x62656570,  // configfs
    0x65735543,  // fusectl
    0x19800202,  // mqueue
};

// Splits at slashes and drops empty parts, so "/Users//ann/" gives "Users" and "ann". The views
// point into the given text, which has to outlive them.
std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// Accepts the name as it stands or behind the "user." prefix. Comparing the lengths first means a
// longer name that merely begins the same way doesn't match.
bool hasAttribute(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& held) {
        return held == name ||
               (held.size() == kUserNamespace.size() + name.size() && held.starts_with(kUserNamespace) &&
                std::string_view(held).substr(kUserNamespace.size()) == name);
    });
}

// A file that was never opened has no identity.
std::optional<BaselineFileIdentity> identityOf(const std::optional<HashUtils::OpenedFileStatus>& opened) {
    if (!opened) return std::nullopt;
    return BaselineFileIdentity{opened->device, opened->inode, opened->size, opened->modificationTimeNs,
                                opened->changeTimeNs};
}

}  // namespace

BaselineScan::Collaborators BaselineScan::Collaborators::system() {
    Collaborators collaborators;
    collaborators.diskTracker = DiskTracker::shared();
    collaborators.fileInstalls = FileInstallStorage::shared();
    collaborators.fileSystemType = [](const std::string& diskPath) -> std::optional<int64_t> {
        struct statfs status {};
        // A failed query gives no type, and isPseudoFileSystem then lets the folder be walked.
        if (::statfs(diskPath.c_str(), &status) != 0) return std::nullopt;
        return static_cast<int64_t>(status.f_type);
    };
    collaborators.extendedAttributes = [](const std::string& diskPath) { return getXattrList(diskPath); };
    // The closure shares ownership of the formatter, so it lives as long as any copy of utcNow.
    const auto formatter = std::make_shared<QMTimeFormatter>();
    collaborators.utcNow = [formatter] { return formatter->getUTCNowTime(); };
    // The walk of "/" enters "/Volumes": its folders as roots of their own
    // would be scanned twice.
    collaborators.volumeRoots = [] { return std::vector<std::string>{}; };
    return collaborators;
}

BaselineScan::BaselineScan(std::shared_ptr<PolicyManager> policyManager, Collaborators collaborators)
    : policyManager_(std::move(policyManager)), collaborators_(std::move(collaborators)) {}

// The status is set before the join so that the walk, which polls it, ends early instead of
// running through the whole tree first.
BaselineScan::~BaselineScan() {
    scanStatus_.store(Status::stopped);
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    // The walk's own thread ends the scan when its word that it finished
    // let go of the delegate's last owner, and that owner owned the scan:
    // the walk touches nothing of it after that word, so it is let run out.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void BaselineScan::setDelegate(std::weak_ptr<BaselineScanDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// Replaces all earlier exclusions. Each pattern is kept split into components for the leading
// comparison, and one with a wildcard also gets a predicate.
void BaselineScan::setExcludedPaths(const std::vector<std::string>& paths) {
    std::vector<ServerPattern> patterns;
    patterns.reserve(paths.size());
    for (const auto& text : paths) {
        const std::string pattern = replacingFirstTildeWithUsersAsterisk(text);
        ServerPattern entry{QMSearchPath(pattern), {}, std::nullopt};
        for (const auto component : componentsOf(pattern)) entry.components.emplace_back(component);
        // Only the wildcard counts as a pattern here: a "regex:" text is
        // compared like any other.
        if (pattern.find('*') != std::string::npos) entry.predicate.emplace(pattern);
        patterns.push_back(std::move(entry));
    }
    excludedPaths_ = std::move(patterns);
}

void BaselineScan::startScan() {
    std::lock_guard lock(threadMutex_);
    Status expected = Status::stopped;
    // The exchange lets one caller through when several start at once; the others find the scan
    // running and leave it alone.
    if (!scanStatus_.compare_exchange_strong(expected, Status::running)) {
        Logger::shared()->info("Baseline Scanner: Already started");
        return;
    }
    // An earlier walk that has ended still leaves its thread joinable, and assigning over a
    // joinable std::thread terminates the process. The join also means this can't be called from
    // the walk's own thread.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { scanAll(); });
}

// On the walk's own thread this returns at once, since a thread can't join itself. The mutex is
// held during the wait, so a startScan from elsewhere blocks until the walk is over.
void BaselineScan::waitUntilFinished() {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Turns a path on disk into the name it has in the system. With the root "/tmp/r",
// "/tmp/r/Users/a" becomes "/Users/a" and "/tmp/r" becomes "/". "/tmp/rx" stays as it is, because
// the character after the root has to be a slash.
std::string BaselineScan::systemName(std::string_view diskPath) {
    std::string root = systemRoot();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") return std::string(diskPath);
    if (diskPath == root) return "/";
    if (diskPath.starts_with(root) && diskPath.size() > root.size() && diskPath[root.size()] == '/')
        return std::string(diskPath.substr(root.size()));
    return std::string(diskPath);
}

void BaselineScan::scanAll() {
    std::vector<std::string> roots = {"/", "/System/Volumes/Preboot"};
    if (collaborators_.volumeRoots)
        for (auto& root : collaborators_.volumeRoots()) roots.push_back(std::move(root));
    for (const auto& root : roots) {
        Logger::shared()->info("Baseline Scanner: Starting scan for " + root);
        scanRoot(root);
    }
    // A walk that was stopped leaves here, so the delegate never takes a partial scan for a
    // complete one.
    if (scanStatus_.load() != Status::running) return;
    Logger::shared()->info("Baseline Scanner: Scan completed");
    Logger::shared()->info("Baseline Scanner: Stopping scan");
    // The status changes before the delegate hears of the end, so whoever reacts to that word
    // already finds the scan stopped.
    scanStatus_.store(Status::stopped);
    std::shared_ptr<BaselineScanDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        // The lock is released before the call, so the delegate may call setDelegate from it. This
        // pointer can become the last owner, and dropping it at the end of the function may then
        // destroy the scan on this very thread.
        delegate = delegate_.lock();
    }
    if (delegate) delegate->baselineScanFinished();
}

void BaselineScan::scanRoot(const std::string& root) {
    const std::string diskRoot = systemPath(root);
    struct stat rootStatus {};
    // A root that is missing or isn't a folder is passed over silently; not every system has all
    // of them.
    if (::stat(diskRoot.c_str(), &rootStatus) != 0 || !S_ISDIR(rootStatus.st_mode)) return;
    ExecutableEnumerator enumerator(
        diskRoot,
        [this](const std::string& url, const QMStat& stat) {
            const std::string path = systemName(url);
            const bool isFolder = S_ISDIR(stat.mode());
            // True leaves the entry out. The order matters for cost: comparing names comes first,
            // then reading attributes, and the file system type is asked only for folders nothing
            // else ruled out.
            return isExcludedByServer(path) || isSkippedByRule(path, url, isFolder, S_ISREG(stat.mode())) ||
                   (isFolder && isPseudoFileSystem(url));
        },
        [this] { return isStopped(); });
    std::vector<BaselineRecord> group;
    group.reserve(groupSize);
    auto iterator = enumerator.makeIterator();
    while (auto file = iterator.next()) {
        group.push_back(makeBaselineRecord(systemName(file->url), file->url, file->bundlePath,
                                           file->stat.size(), file->hashInfo));
        // A full group goes out at once, so memory use stays bounded however many programs there
        // are. The rest follows after the loop, and an empty group is never handed over.
        if (group.size() == groupSize) handOver(group);
    }
    if (!group.empty()) handOver(group);
}

void BaselineScan::handOver(std::vector<BaselineRecord>& group) {
    std::shared_ptr<BaselineScanDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_.lock();
    }
    // Without a delegate the group is discarded, not kept for a later one.
    if (delegate) delegate->baselineFilesFound(std::move(group));
    // A moved-from vector has no guaranteed content, so it is replaced by an empty one before the
    // next group is collected.
    group = {};
    group.reserve(groupSize);
}

// A path is excluded when a pattern's predicate accepts it or when the pattern's components lead
// it, ignoring case. "/Users/ann/Work" covers "/users/ANN/work/tool" but not
// "/Users/ann/Workshop", as whole components are compared.
bool BaselineScan::isExcludedByServer(std::string_view path) const {
    if (excludedPaths_.empty()) return false;
    const auto components = componentsOf(path);
    for (const auto& pattern : excludedPaths_) {
        if (components.size() < pattern.components.size()) continue;
        if (pattern.predicate && pattern.predicate->evaluate(path)) return true;
        bool leading = true;
        for (std::size_t i = 0; i < pattern.components.size() && leading; ++i)
            leading = equalsCaseInsensitive(pattern.components[i], components[i]);
        if (leading) return true;
    }
    return false;
}

// Fixed rules that hold whatever the server excludes. Unlike the server's patterns, these names
// are compared with case.
bool BaselineScan::isSkippedByRule(std::string_view path, const std::string& diskPath, bool isFolder,
                                   bool isRegularFile) const {
    const auto c = componentsOf(path);
    if (!path.starts_with('/')) return false;
    // The second component is left open, so this covers each user's folder and everything below
    // it, for example "/Users/ann/Library/CloudStorage/x".
    if (c.size() >= 4 && c[0] == "Users" && c[2] == "Library" && c[3] == "CloudStorage") return true;
    if (c.size() >= 3 && c[0] == "Users" && c[2] == ".Trash") return true;
    if (c.size() >= 2 && c[0] == "Applications" && c[1] == "Quillmark.app") return true;
    if (path == authModulePath || path == authPluginExecutablePath) return true;
    // Links, sockets and devices are not skipped by these rules, and their attributes are never
    // read.
    if (!isFolder && !isRegularFile) return false;
    // Attributes are read through the disk path, as the system name may not exist on disk under
    // another root.
    const auto names = collaborators_.extendedAttributes(diskPath);
    if (isFolder && hasAttribute(names, fileProviderAttribute)) {
        Logger::shared()->debug("Skipping Cloud storage at path " + std::string(path));
        return true;
    }
    if (isRegularFile && hasAttribute(names, syncClientAttribute)) {
        Logger::shared()->debug("Skipping Dropbox file " + std::string(path));
        return true;
    }
    return false;
}

// An unknown type counts as an ordinary file system, so a failed query doesn't hide programs from
// the scan.
bool BaselineScan::isPseudoFileSystem(const std::string& diskPath) const {
    const auto type = collaborators_.fileSystemType(diskPath);
    return type &&
           std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), *type) != kPseudoFileSystems.end();
}

BaselineRecord BaselineScan::makeBaselineRecord(const std::string& path, const std::string& diskPath,
                                                const std::optional<std::string>& bundlePath,
                                                int64_t fileSize,
                                                const std::optional<QMExecutableHashInfo>& hashInfo) const {
    std::optional<BaselineFileIdentity> identity;
    QMExecutableHashInfo info;
    // Hash details that came with the file are used as they are. Nothing is opened here then, and
    // the record has no identity.
    if (hashInfo) {
        info = *hashInfo;
    } else {
        HashUtils::FileHashes hashes;
        try {
            // When this throws, the hashes keep their initial state and the record is still built;
            // the signing data is looked up either way.
            hashes = HashUtils::md5AndSha256(diskPath, fileSize);
        } catch (const HashError&) {
            // Unreadable: a record without digests.
        }
        if (hashes.md5) info.md5Hash = MD5Hash::fromHexStr(*hashes.md5);
        if (hashes.sha256) info.sha256Hash = SHA256Hash::fromHexStr(*hashes.sha256);
        // The identity comes from the file as it was opened for hashing, which ties it to the
        // bytes the digests were made from.
        identity = identityOf(hashes.opened);
        auto signing = CertificateUtils::getSigningInfo(diskPath, false);
        info.cdhash = std::move(signing.cdHash);
        info.certificatesData = std::move(signing.certificates);
        info.signatureIsValid = signing.signatureIsValid;
        info.chainReachesAnchor = signing.chainReachesAnchor;
    }

    std::vector<std::string> installedBy;
    // A file without a SHA-256 is looked up with a default-constructed hash, so the path is what
    // identifies it.
    if (collaborators_.fileInstalls)
        installedBy =
            collaborators_.fileInstalls->getInstalledBy(path, info.sha256Hash.value_or(SHA256Hash()));
    std::optional<DiskInfo> disk;
    if (collaborators_.diskTracker) disk = collaborators_.diskTracker->getDiskInfo(path);

    // The event takes its hash details and installers before both are moved into the policy query
    // below; swapping the two steps would leave it with emptied values. A file whose disk is
    // unknown has no serial number or protocol and counts as not encrypted.
    QMBaselineFileEvent event(
        collaborators_.utcNow(), "", "", "", "", QMEventActionType::baseline, QMPolicyActionId::permit,
        bundlePath.value_or(""), path, std::string(kUserName), fileSize,
        disk ? disk->serialNumber : std::nullopt, disk ? disk->deviceProtocol : std::nullopt,
        disk && disk->isEncrypted ? QMEncryptionStatus::encrypted : QMEncryptionStatus::notEncrypted, false,
        info, installedBy);

    PolicyApplicationInfo applicationInfo;
    // The bundle path and drive type are read back from the event, so the policy lookup judges the
    // same values the record reports.
    applicationInfo.bundlePath = event.bundlePath();
    applicationInfo.path = path;
    applicationInfo.username = std::string(kUserName);
    applicationInfo.installedBy = std::move(installedBy);
    applicationInfo.fileSize = fileSize;
    applicationInfo.driveType = event.fileDeviceType();
    applicationInfo.isNetwork = false;
    applicationInfo.executableHashInfo = std::move(info);
    const auto& policies = *policyManager_->applicationPolicyInternalStorage;
    // The decision is worked out inside readPolicies and returned by value, so it can be used
    // after the read has ended.
    const PolicyDecision decision =
        policies.readPolicies([&] { return policies.getPolicyDecision(applicationInfo, false); });
    // The decision adds only the policy's identifier and the two names. The event's action stays
    // permit whatever the policy says, since the scan records files and blocks nothing.
    event.setPolicyAccessId(decision.policyId);
    event.setApplicationName(decision.applicationName);
    event.setPolicyName(decision.name);
    return BaselineRecord{std::move(event), identity};
}

}  // namespace qm::scanner
