#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/system-extensions/OSSystemExtensionManager.h"

namespace qm::sysext {

// The programs' backend: the active extensions are records in one property
// list under the system root (identifier → versions and executable path),
// which every process reads and only the root service of the record
// (SystemExtensionRecordService) writes, deciding who may change it. The
// backend never copies, starts or stops an extension's program; the user's
// approval of a first activation is the writing of its record by whoever
// installs the extension.
//
// - Activation without a record: the request waits for the user's approval
//   until a record appears, then completes.
// - Activation with a record: the delegate decides on replacing it by the
//   extension in the application's bundle; a cancel leaves the record, a
//   replace has the service rewrite it; either completes, unless the service
//   refuses or cannot be reached, which fails the request.
// - Deactivation: the service removes the record and the request completes,
//   or it refuses and the request fails.
// - Requests are taken one at a time, in the order they were submitted.
class RecordBackend final : public Backend, public std::enable_shared_from_this<RecordBackend> {
  public:
    static constexpr const char* recordPath = "/Library/SystemExtensions/extensions.plist";
    static constexpr std::chrono::seconds approvalPollInterval{1};

    // The application whose bundle carries the extensions; by default the
    // bundle of the running executable.
    explicit RecordBackend(std::optional<std::string> applicationBundlePath = std::nullopt,
                           std::shared_ptr<Clock> clock = currentClock());
    ~RecordBackend() override;

    void submit(std::shared_ptr<OSSystemExtensionRequest> request) override;

    // The record of one extension, none when it is not active (or the list
    // of records cannot be read).
    static std::optional<OSSystemExtensionProperties> activeExtension(const std::string& identifier);
    struct Stored {
        std::optional<OSSystemExtensionProperties> properties;  // none when not active
        // The list is there but cannot be read (too large, not a list of
        // records): it may hold any extension's record.
        bool unreadable = false;
    };
    static Stored storedExtension(const std::string& identifier);
    // The service's side: writes or removes (none) the record of one
    // extension; false when the list cannot be read or written.
    static bool setActiveExtension(const std::string& identifier,
                                   const std::optional<OSSystemExtensionProperties>& properties);
    // The extension the application carries: its Info.plist under
    // "Contents/Library/SystemExtensions/<identifier>.systemextension".
    static std::optional<OSSystemExtensionProperties> bundledExtension(
        const std::string& applicationBundlePath, const std::string& identifier);

  private:
    void activate(const std::shared_ptr<OSSystemExtensionRequest>& request);
    void waitForApproval(const std::shared_ptr<OSSystemExtensionRequest>& request);

    const std::string applicationBundlePath_;
    const std::shared_ptr<Clock> clock_;
    // The service's calls, in the order they were made.
    DispatchQueue calls_{"com.quillmark.platform.system-extensions.record"};
    std::mutex mutex_;
    std::vector<DispatchSourceTimer> approvalPolls_;
};

}  // namespace qm::sysext
