// The daily download of the elevation configuration against what a
// restarted agent holds: the configuration read back from its store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/Products.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/sync/PolicyAndSettingsTimers.h"
#include "agent/wiring/Application.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationConfigurationManager.h"
#include "shared/elevation/ElevationUtils.h"
#include "shared/elevation/testing/ElevationConfigurationPrinting.h"
#include "shared/stores/QMStoreLocations.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class ApplicationElevationDownloadTest : public test::ApplicationRoleFixture {
  protected:
    bool waitForTasks() {
        return runMainLoopUntil([&] { return application.use_count() == 1; }, 30s);
    }
    std::size_t disables() const {
        const auto info = logger->messages("info");
        return static_cast<std::size_t>(
            std::count(info.begin(), info.end(), "AuthManager: All elevation components are disabled"));
    }
};

// A right that delegates to no rule was lost on its way through the store,
// so every download of the unchanged configuration looked like a change and
// took every elevation component down and up again.
TEST_F(ApplicationElevationDownloadTest, AnUnchangedDownloadWithAnEmptyDelegatesListChangesNothing) {
    // With the module off every update would take the components down.
    loadPolicyStore();
    Products products;
    products.elevation = true;
    application->policyDatabase()->productsStorage()->setProducts(products);
    auto configuration = makeDefaultElevationConfiguration();
    ASSERT_FALSE(configuration.rights.empty());
    configuration.delegatesMap[configuration.rights.begin()->first] = {};
    fs::create_directories(storeFolderPath());
    const auto database = std::make_shared<ElevationConfigurationDatabase>(elevationConfigurationStoreURL());
    database->write(configuration, 4);
    application->elevationConfigurationManager()->setElevationConfigurationDatabase(database);
    // What the agent applied at its start.
    const auto stored = application->elevationConfigurationManager()->getElevationConfiguration();
    EXPECT_EQ(stored, configuration);
    application->elevationControlManager()->setElevationConfiguration(stored);
    application->elevationControlManager()->authManager().setElevationConfiguration(stored);

    server.loadState(
        Json{{"elevationRules", Json{{"ElevationRuleId", 9}, {"JSON", configuration.toJSON().dump()}}.dump()}}
            .dump());
    const auto disablesBefore = disables();
    // The day's download.
    application->applicationTimers()->startElevationConfigurationUpdateTimer();
    clock->advance(24h);
    ASSERT_TRUE(waitForLine("info", "Agent: Elevation Configuration finished updating."));
    ASSERT_TRUE(waitForTasks());
    EXPECT_EQ(disables(), disablesBefore);
    EXPECT_EQ(application->elevationControlManager()->authManager().elevationConfiguration(), configuration);
    EXPECT_EQ(database->read(), configuration);
    EXPECT_EQ(database->getJsonVersion(), 9);
}

}  // namespace
}  // namespace qm
