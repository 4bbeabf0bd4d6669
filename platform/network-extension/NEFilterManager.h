#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/NSError.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// Which traffic the system hands to the filter provider.
struct NEFilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    bool operator==(const NEFilterProviderConfiguration&) const = default;
};

// The content filter's configuration as the system keeps it: one record in a
// property list under the system root, shared by every process and written
// by the configuration service alone (NEConfigurationService), which decides
// who may change it. The values here are this manager's copy:
// loadFromPreferences reads the record, saveToPreferences writes it,
// removeFromPreferences deletes it, each through the service and in the
// order they were called. Completion handlers run later on a background
// queue.
class NEFilterManager {
  public:
    static constexpr const char* recordPath = "/Library/Preferences/NetworkExtension/content-filter.plist";
    // The most the record takes on disk: the service refuses a save that
    // would take more, so that whatever it writes is read back.
    static constexpr std::size_t kMaximumRecordBytes = 64 * 1024;

    using Completion = std::function<void(const std::optional<NSError>& error)>;
    enum class Operation { load, save, remove };

    NEFilterManager() = default;
    // Waits for the calls still on their way to the service.
    ~NEFilterManager();
    NEFilterManager(const NEFilterManager&) = delete;
    NEFilterManager& operator=(const NEFilterManager&) = delete;

    // The process's one manager unless a test installed its own.
    static std::shared_ptr<NEFilterManager> sharedManager();

    void loadFromPreferences(Completion completion);
    void saveToPreferences(Completion completion);
    void removeFromPreferences(Completion completion);

    std::optional<NEFilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration);
    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);
    bool isEnabled() const;
    void setEnabled(bool enabled);

    // The driver: from now on every call of `operation` fails with this text.
    void failCalls(Operation operation, std::string localizedDescription);

    // The record as stored now; none when there is none.
    struct Record {
        std::optional<NEFilterProviderConfiguration> providerConfiguration;
        std::optional<std::string> localizedDescription;
        bool isEnabled = false;
        bool operator==(const Record&) const = default;
    };
    // What lies at the record's place: nothing, a record, or a file that is
    // no record (too large, not a list, damaged). An unreadable file is not
    // the absence of a configuration: whoever acts on the record keeps what
    // he did before.
    struct Stored {
        std::optional<Record> record;
        bool unreadable = false;
    };
    static Stored readStoredRecord();
    // The record; none when there is none or it cannot be read.
    static std::optional<Record> storedRecord();
    // The service's side: writes or deletes the record, the folder made
    // root's and closed to other writers; none when done. A record that
    // would take more than kMaximumRecordBytes is refused and nothing is
    // written.
    static std::optional<NSError> writeStoredRecord(const Record& record);
    static std::optional<NSError> removeStoredRecord();

  private:
    void finish(Operation operation, Completion completion,
                const std::function<std::optional<NSError>()>& work);

    mutable std::mutex mutex_;
    DispatchQueue calls_{"com.quillmark.platform.network-extension.filter-manager"};
    Record values_;
    std::optional<std::string> loadFailure_;
    std::optional<std::string> saveFailure_;
    std::optional<std::string> removeFailure_;
};

class ScopedFilterManager : public ProcessWide<NEFilterManager>::Scoped {
  public:
    explicit ScopedFilterManager(std::shared_ptr<NEFilterManager> manager);
};

}  // namespace qm
