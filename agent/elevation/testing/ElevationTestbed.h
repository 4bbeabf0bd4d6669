/*
 * Supplies an ElevationControlManager with collaborators that the test keeps hold of, so it can
 * set policies, make a manager and then read what was logged and reported. makeManager() passes
 * the testbed's own stores, session and log sink to the manager and attaches the recording
 * delegate. Reports may arrive on other threads, so both recorders lock their lists and hand out
 * copies, and the delegate adds waits on a condition variable that a test uses before it reads.
 */
#pragma once

// What the elevation control manager stands on, for its tests: the
// application-control testbed's clock, system root and stores, a recording
// log sink, a recording delegate, and helpers that write programs and
// elevation policies for them.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/elevation/ElevationControlManagerDelegate.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/server/QMServerFinder.h"

namespace qm::test {

// Keeps every line a component logs, by level.
class RecordingLogSink {
  public:
    // The returned function shares ownership of the lines, so it can still be called after this
    // object is gone.
    LogSink sink() {
        return [lines = lines_](OSLogType level, const std::string& message) {
            std::lock_guard lock(lines->mutex);
            lines->entries.push_back({level, message});
        };
    }
    // Gives copies in logging order, so the caller can read them while other threads go on
    // logging.
    std::vector<std::string> messages(OSLogType level) const {
        std::lock_guard lock(lines_->mutex);
        std::vector<std::string> result;
        for (const auto& [entryLevel, message] : lines_->entries)
            if (entryLevel == level) result.push_back(message);
        return result;
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(lines_->mutex);
        std::vector<std::string> result;
        for (const auto& entry : lines_->entries) result.push_back(entry.second);
        return result;
    }

  private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::pair<OSLogType, std::string>> entries;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Records what the report steps hand to the agent's application.
class RecordingElevationDelegate final : public ElevationControlManagerDelegate {
  public:
    enum class Kind { request, notify };
    struct Notification {
        Kind kind;
        NotificationFileInfo info;
    };

    void requestElevation(const NotificationFileInfo& info) override { addNotification(Kind::request, info); }
    void notifyApplicationElevated(const NotificationFileInfo& info) override {
        addNotification(Kind::notify, info);
    }
    void addRealtimeAuditEvent(const QMEventInfo& event) override {
        std::lock_guard lock(mutex_);
        // The cast to a reference throws std::bad_cast for an event that is not a process event.
        // Storing the derived type keeps the fields that a copy as QMEventInfo would cut off.
        audited_.push_back(dynamic_cast<const QMProcessEvent&>(event));
        changed_.notify_all();
    }
    void reportEvent(const QMEventInfo& event) override {
        std::lock_guard lock(mutex_);
        reported_.push_back(dynamic_cast<const QMProcessEvent&>(event));
        changed_.notify_all();
    }

    // The realtime audit is the last use of the delegate that every report
    // step makes: once it has the count, those reports are complete.
    bool waitForAudits(std::size_t count) const {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so audits recorded earlier count:
        // `count` is the total since the delegate was made, not the number still to come. After 30
        // s without them the result is false, so a lost report fails the test instead of hanging
        // it.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return audited_.size() >= count; });
    }
    // The events reporter comes after the audit, for the decisions whose
    // policy asks for the report.
    bool waitForReported(std::size_t count) const {
        std::unique_lock lock(mutex_);
        // Both lists share one condition variable, so an audit wakes this wait too; the predicate
        // then sends it back to sleep until enough reports are in.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reported_.size() >= count; });
    }
    std::vector<Notification> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    std::vector<QMProcessEvent> audited() const {
        std::lock_guard lock(mutex_);
        return audited_;
    }
    std::vector<QMProcessEvent> reported() const {
        std::lock_guard lock(mutex_);
        return reported_;
    }

  private:
    // Nothing is signalled here, because neither wait looks at the notifications. A test that
    // needs them waits for a later step, such as the audit, and reads them then.
    void addNotification(Kind kind, const NotificationFileInfo& info) {
        std::lock_guard lock(mutex_);
        notifications_.push_back({kind, info});
    }

    // Mutable, so that the const waits and getters can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notification> notifications_;
    std::vector<QMProcessEvent> audited_;
    std::vector<QMProcessEvent> reported_;
};

struct ElevationTestbed : ApplicationControlTestbed {
    // A process identifier above every system's limit: the program is read
    // from its file, never from a running process.
    static constexpr pid_t noProcess = 2'000'000'000;

    TemporaryDirectory programs;
    RecordingLogSink log;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>("com.quillmark.app.agent");
    std::shared_ptr<AgentGlobalSettings> settings = std::make_shared<AgentGlobalSettings>(defaults);
    // makeSession() reads `settings` while the members are being initialised, so this one must
    // stay below `settings`, which in turn needs `defaults`.
    std::shared_ptr<SessionStorage> session = makeSession();
    std::shared_ptr<RecordingElevationDelegate> elevationDelegate =
        std::make_shared<RecordingElevationDelegate>();

    std::shared_ptr<SessionStorage> makeSession() {
        SessionStorage::Sources sources;
        sources.serverFinder = std::make_shared<QMServerFinder>(clock);
        sources.settings = settings;
        // The session's lines are dropped, so they do not mix with those the manager writes to
        // `log`.
        sources.log = [](OSLogType, const std::string&) {};
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    // Managers made from one testbed share these objects, so a policy set through the testbed
    // concerns all of them.
    ElevationControlManager::Collaborators collaborators() {
        ElevationControlManager::Collaborators c;
        c.certificateAndHashCache = hashes;
        c.policyDatabase = database;
        c.applicationPolicies = policies;
        c.fileInstalls = fileInstalls;
        c.session = session;
        c.settings = settings;
        c.clock = clock;
        c.log = log.sink();
        return c;
    }
    // Each manager made here reports to the same delegate, so with several managers the counts for
    // the waits add up.
    std::shared_ptr<ElevationControlManager> makeManager() {
        auto manager = std::make_shared<ElevationControlManager>(collaborators());
        manager->setDelegate(elevationDelegate);
        return manager;
    }

    // The content is the letter p repeated `size` times. Two programs of equal size are therefore
    // identical, hash included, and a test that must tell them apart by content needs different
    // sizes.
    std::string writeProgram(const std::string& name, std::size_t size = 4096) {
        const std::string path = programs / name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, 'p');
        return path;
    }
    // "/usr/bin/sudo" where the system root puts it.
    void writeSudo(const std::string& content = "sudo program") {
        // The right-hand side has no leading slash on purpose: joining an absolute path would
        // discard the root and name the real system file.
        const auto path = root.path() / "usr/bin/sudo";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // A rule that leaves out `elevationStatus` becomes a policy that does not elevate.
    struct ElevationRule {
        std::string path;
        QMPolicyActionIdStr action;
        QMElevationStatus elevationStatus = QMElevationStatus::doNotElevate;
    };
    // One elevation policy per rule, each naming one full path; names are
    // "policy <n>", applications "application <n>".
    void setElevationPolicies(const std::vector<ElevationRule>& rules) {
        std::vector<QMApplicationPolicy> policyList;
        std::vector<QMApplicationFile> files;
        int64_t n = 0;
        for (const auto& rule : rules) {
            // Counting starts at 1: the first rule gives policy id "1", named "policy 1", and the
            // application id "app-1". The file entry repeats "app-1", which ties the rule's path
            // to its policy.
            ++n;
            const std::string id = std::to_string(n);
            policyList.emplace_back(id, std::nullopt, "policy " + id, "app-" + id, "application " + id,
                                    rule.action, std::vector<QMApplicationPolicySchedule>{},
                                    std::vector<std::string>{}, "app", QMMonitorOnly::secure, true, 1,
                                    std::nullopt, std::nullopt, std::nullopt, false, false, true,
                                    rule.elevationStatus);
            files.emplace_back(n, "apps", rule.path, "", QMCertificateData(), "", "app-" + id, "", -1, -1,
                               QMTransactionType::add, 0);
        }
        policies->setPolicies(std::move(policyList), std::move(files), {}, {});
    }

    // The list passed on holds this single mode, and the fields not set here keep the defaults of
    // MaintenanceMode.
    void setElevationMode(std::string id, std::vector<std::string> users) {
        MaintenanceMode mode;
        mode.maintenanceId = std::move(id);
        mode.type = QMMaintenanceType::elevation;
        mode.users = std::move(users);
        database->maintenanceModeStorage()->replaceMaintenanceModes({mode});
    }
};

}  // namespace qm::test
