#pragma once

// What the monitors of application control stand on, for their tests: a
// manual clock, a temporary system root, a loaded policy database, an
// application policy store with helpers to fill it, the event caches, an
// empty install store and a recording delegate.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/testing/RecordingEventsMonitorDelegate.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::test {

// The users the stand-in's processes run as (root and 501) are both "alice".
class EveryoneIsAlice final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{0, "alice", "/Users/alice"}, {501, "alice", "/Users/alice"}};
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        return QMPasswordEntry{uid, "alice", "/Users/alice"};
    }
};

struct ApplicationControlTestbed {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    TemporarySystemRoot root;
    TemporaryDirectory storeFolder;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMUsernameCache> usernames =
        std::make_shared<QMUsernameCache>(std::make_shared<EveryoneIsAlice>(), clock);
    ScopedUsernameCache scopedUsernames{usernames};
    std::shared_ptr<PolicyDatabase> database = std::make_shared<PolicyDatabase>(
        std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent")));
    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>(clock);
    std::shared_ptr<CertificateAndHashCache> hashes = std::make_shared<CertificateAndHashCache>(clock);
    std::shared_ptr<EventsCacheManager> caches = std::make_shared<EventsCacheManager>();
    std::shared_ptr<FileInstallStorage> fileInstalls = std::make_shared<FileInstallStorage>();
    std::shared_ptr<RecordingEventsMonitorDelegate> delegate =
        std::make_shared<RecordingEventsMonitorDelegate>();

    // Loads the policy store and builds its storages, with no maintenance
    // mode in force.
    void loadDatabase() {
        std::promise<bool> loaded;
        database->loadStore("BlockedFilePersistence", storeFolder / "QuillmarkStorage.db", false,
                            [&](bool success) { loaded.set_value(success); });
        auto future = loaded.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(future.get());
        ASSERT_TRUE(database->initializeStorages());
        database->maintenanceModeStorage()->replaceMaintenanceModes({});
    }

    void setMaintenanceMode(QMMaintenanceType type, std::string id,
                            std::optional<std::chrono::system_clock::time_point> end = std::nullopt) {
        MaintenanceMode mode;
        mode.maintenanceId = std::move(id);
        mode.type = type;
        if (end) {
            mode.startDate = clock->now() - std::chrono::hours(1);
            mode.endDate = end;
        }
        database->maintenanceModeStorage()->replaceMaintenanceModes({mode});
    }

    struct Rule {
        std::string path;
        QMPolicyActionIdStr action;
        QMMonitorOnly monitorOnly = QMMonitorOnly::secure;
        bool logAction = true;
        // A digest the file must have, besides the path when one is given.
        std::string hash = {};
    };
    // One policy per rule, each naming one file; names are "policy <n>".
    void setPolicies(const std::vector<Rule>& rules) {
        std::vector<QMApplicationPolicy> policyList;
        std::vector<QMApplicationFile> files;
        int64_t n = 0;
        for (const auto& rule : rules) {
            ++n;
            const std::string id = std::to_string(n);
            policyList.emplace_back(id, std::nullopt, "policy " + id, "app-" + id, "application " + id,
                                    rule.action, std::vector<QMApplicationPolicySchedule>{},
                                    std::vector<std::string>{}, "app", rule.monitorOnly, rule.logAction, 1,
                                    std::nullopt, std::nullopt, std::nullopt, false, false, true,
                                    std::nullopt);
            files.emplace_back(n, "apps", rule.path, rule.hash, QMCertificateData(), "", "app-" + id, "", -1,
                               -1, QMTransactionType::add, 0);
        }
        policies->setPolicies(std::move(policyList), std::move(files), {}, {});
    }

    std::vector<std::string> infoLines() const { return logger->messages("info"); }
};

}  // namespace qm::test
