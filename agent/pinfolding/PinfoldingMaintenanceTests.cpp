/*
 * Pins down what the maintenance helpers answer before any maintenance-mode storage exists, with
 * no database at all and with one not yet loaded. The two must be told apart only for network
 * connections.
 */
#include "agent/pinfolding/PinfoldingMaintenance.h"

#include <gtest/gtest.h>

#include "agent/application-control/testing/ApplicationControlTestbed.h"

namespace qm {
namespace {

// Only `inherit` depends on the storage; the other settings must give the same answer whatever the
// database.
TEST(PinfoldingMaintenanceTest, WithoutMaintenanceStorageInheritOnlyWatchesAndThereIsNoId) {
    test::ApplicationControlTestbed bed;  // its database is not loaded: no storages yet
    ASSERT_FALSE(bed.database->maintenanceModeStorage());
    // The casts give both elements one type, which the braced list needs for its element type to
    // be deduced.
    for (const PolicyDatabase* database : {static_cast<const PolicyDatabase*>(nullptr),
                                           static_cast<const PolicyDatabase*>(bed.database.get())}) {
        SCOPED_TRACE(database ? "unloaded database" : "no database");
        EXPECT_TRUE(isPinfoldingMonitorOnly(QMMonitorOnly::inherit, database));
        EXPECT_TRUE(isPinfoldingMonitorOnly(QMMonitorOnly::monitor, database));
        EXPECT_FALSE(isPinfoldingMonitorOnly(QMMonitorOnly::secure, database));
        EXPECT_FALSE(isPinfoldingMonitorOnly(QMMonitorOnly::unknown, database));
        EXPECT_EQ(pinfoldingMaintenanceId(database), "");
    }
}

TEST(PinfoldingMaintenanceTest, ForAConnectionInheritIsEnforcedWithoutAPolicyDatabase) {
    test::ApplicationControlTestbed bed;  // its database is not loaded: no storages yet
    // Only the first case differs from the general rule. An explicit `monitor` still watches
    // without a database, and `inherit` watches again once there is one, even with no storage in
    // it.
    const struct {
        const char* name;
        const PolicyDatabase* database;
        QMMonitorOnly setting;
        bool monitorOnly;
    } cases[] = {
        {"no database, inherit", nullptr, QMMonitorOnly::inherit, false},
        {"no database, monitor", nullptr, QMMonitorOnly::monitor, true},
        {"no maintenance storage, inherit", bed.database.get(), QMMonitorOnly::inherit, true},
        {"no maintenance storage, secure", bed.database.get(), QMMonitorOnly::secure, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNetworkPinfoldingMonitorOnly(c.setting, c.database), c.monitorOnly) << c.name;
}

}  // namespace
}  // namespace qm
