#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/BenchDoubles.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/GlobalConfig.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/ElevationUtils.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Not a hot path: the agent enables the plug-in rights when elevation starts
// and when an uninstall is prepared. A regression guard for the rights
// database round trips that enabling makes.
struct RightsFixture {
    RightsFixture() {
        AuthorizationDictionary rights;
        for (const auto& [index, name] : configuration.rules)
            rights[name] = AuthorizationDictionary{{"class", "user"}};
        for (const auto& [index, name] : configuration.rights)
            rights[name] = AuthorizationDictionary{{"class", "user"}, {"group", "admin"}};
        rights["system.privilege.admin"] = AuthorizationDictionary{{"class", "rule"}};
        test::AuthorizationDatabaseDriver::writeDefaultRights(rights);
        const std::string bundle = systemPath(GlobalConfig::authPluginSourcePath());
        fs::create_directories(bundle + "/Contents/MacOS");
        std::ofstream(bundle + "/Contents/MacOS/QuillmarkAuthPlugin") << "plug-in";
        manager.setElevationConfiguration(configuration);
    }

    test::TemporarySystemRoot root;
    Logger::Scoped logger{std::make_shared<benchmarks::DiscardingLogger>()};
    ElevationConfiguration configuration = makeDefaultElevationConfiguration();
    AuthManager manager{AuthManager::kResetCommand,
                        AuthManager::defaultOSVersion,
                        {},
                        "admins",
                        std::make_shared<UserDefaults>("com.quillmark.app.agent")};
};

// From the system's defaults to every right going through the plug-in.
void BM_AuthManagerEnableAuthPluginFresh(benchmark::State& state) {
    RightsFixture fixture;
    for (auto _ : state) {
        state.PauseTiming();
        resetAuthorizationDatabase();
        state.ResumeTiming();
        if (!fixture.manager.enableAuthPlugin()) state.SkipWithError("not enabled");
    }
}
BENCHMARK(BM_AuthManagerEnableAuthPluginFresh)->Unit(benchmark::kMillisecond);

// The check that finds the rights already in place and writes nothing.
void BM_AuthManagerEnableAuthPluginAlreadyEnabled(benchmark::State& state) {
    RightsFixture fixture;
    if (!fixture.manager.enableAuthPlugin()) state.SkipWithError("not enabled");
    for (auto _ : state)
        if (!fixture.manager.enableAuthPlugin()) state.SkipWithError("not enabled");
}
BENCHMARK(BM_AuthManagerEnableAuthPluginAlreadyEnabled)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm
