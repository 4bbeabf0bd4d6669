#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "baseline-scanner/BaselineRecord.h"
#include "baseline-scanner/PolicyDB.h"
#include "shared/disk/DiskTracker.h"
#include "shared/files/ExecutableEnumerator.h"
#include "shared/foundation/QMSearchPath.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm::scanner {

class BaselineScanDelegate {
  public:
    virtual ~BaselineScanDelegate() = default;
    // A group of at most `BaselineScan::groupSize` records, in walk order.
    virtual void baselineFilesFound(std::vector<BaselineRecord> records) = 0;
    // The walk is over; the end marker follows every record.
    virtual void baselineScanFinished() = 0;
};

// The one walk of the computer's volumes per scanner run: every executable
// under the roots, less what the server's exclusions and the fixed rules
// leave out, becomes one record with its digests, signers, installer, volume
// and the policy that governs it, handed to the delegate in groups of 100.
//
// The walk reads the files under the system root in force (qm::systemPath),
// but every rule, exclusion, lookup and record uses the path as the system
// names the file, without that root.
class BaselineScan {
  public:
    static constexpr std::size_t groupSize = 100;
    static constexpr std::string_view authModulePath = "/usr/local/lib/pam/QuillmarkAuthModule.dylib";
    static constexpr std::string_view authPluginExecutablePath =
        "/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle/Contents/MacOS/"
        "QuillmarkAuthPlugin";
    static constexpr std::string_view fileProviderAttribute = "com.apple.file-provider-domain-id";
    static constexpr std::string_view syncClientAttribute = "com.dropbox.attrs";

    enum class Status { stopped = 0, running = 1 };

    struct Collaborators {
        // Which volume holds a path (as the system names it).
        std::shared_ptr<DiskTracker> diskTracker;
        // The installers the agent recorded.
        std::shared_ptr<FileInstallStorage> fileInstalls;
        // The file system type (statfs's f_type) of a folder on disk; none
        // when it cannot be read.
        std::function<std::optional<int64_t>(const std::string& diskPath)> fileSystemType;
        // The extended attribute names of an item on disk.
        std::function<std::vector<std::string>(const std::string& diskPath)> extendedAttributes;
        // "yyyy-MM-dd HH:mm:ss" in UTC, now.
        std::function<std::string()> utcNow;
        // The roots after "/" and "/System/Volumes/Preboot", as the system
        // names them.
        std::function<std::vector<std::string>()> volumeRoots;

        // The process's disk tracker and installs, statfs, the listing of
        // attributes, the process's clock and no further volume roots.
        static Collaborators system();
    };

    BaselineScan(std::shared_ptr<PolicyManager> policyManager,
                 Collaborators collaborators = Collaborators::system());
    ~BaselineScan();
    BaselineScan(const BaselineScan&) = delete;
    BaselineScan& operator=(const BaselineScan&) = delete;

    void setDelegate(std::weak_ptr<BaselineScanDelegate> delegate);
    // Each text with a leading "~" as "/Users/*"; replaces the list. Call
    // before the scan starts.
    void setExcludedPaths(const std::vector<std::string>& paths);

    // Starts the walk on a thread of its own and returns; a second start
    // while it runs logs and does nothing.
    void startScan();
    bool isStopped() const { return scanStatus_.load() == Status::stopped; }
    // Waits for the walk's thread to end (tests, destruction).
    void waitUntilFinished();

    // The tests of one entry, on the path as the system names it.
    bool isExcludedByServer(std::string_view path) const;
    // `diskPath` is where the entry is read; `isFolder`/`isRegularFile` are
    // from its status, a link being neither.
    bool isSkippedByRule(std::string_view path, const std::string& diskPath, bool isFolder,
                         bool isRegularFile) const;
    // The mount point of one of the kernel's pseudo file systems.
    bool isPseudoFileSystem(const std::string& diskPath) const;

    // The record of one file; `diskPath` is where it is read.
    BaselineRecord makeBaselineRecord(const std::string& path, const std::string& diskPath,
                                      const std::optional<std::string>& bundlePath, int64_t fileSize,
                                      const std::optional<QMExecutableHashInfo>& hashInfo) const;

    // The path as the system names it for a path under the system root.
    static std::string systemName(std::string_view diskPath);

  private:
    struct ServerPattern {
        QMSearchPath searchPath;
        std::vector<std::string> components;
        std::optional<QMWildcardPredicate> predicate;
    };

    void scanAll();
    void scanRoot(const std::string& root);
    void handOver(std::vector<BaselineRecord>& group);

    const std::shared_ptr<PolicyManager> policyManager_;
    const Collaborators collaborators_;
    std::atomic<Status> scanStatus_{Status::stopped};
    std::vector<ServerPattern> excludedPaths_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<BaselineScanDelegate> delegate_;
    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace qm::scanner
