#pragma once

// The application updates a user's UI agent hands the running agent, as a
// machine runs them: the agent as root under a temporary system root with the
// application installed and the build's development anchor trusted, alex a
// standard user at the console whose copies of the installed programs carry
// the test peer preloaded, and the test management server answering the
// update check. Needs root (the programs are installed root's and run as
// alex); skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/sync/testing/UpdateBundleFixture.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test::updaterun {

inline constexpr uid_t kAlex = 5555;  // at the console, a standard user

inline const std::string kFirstForm = "updateQuillmarkAppWithUpdateFilePath:withReply:";
inline const std::string kSecondForm = "updateQuillmarkAppV2WithUpdateFilePath:withReply:";

class UpdateHandOverRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the programs are installed root's and run as another user: needs root";
        run.emplace();
        ASSERT_TRUE(apprun::installApplication(*run));
        fs::permissions(run->root(), fs::perms(0755));
        std::ofstream(run->root() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nalex:x:" << kAlex << ":"
                                                  << kAlex << ":Alex:/home/alex:/bin/sh\n";
        std::ofstream(run->root() / "etc/group") << "root:x:0:\nadmin:x:80:root\n";
        apprun::trustDevelopmentAnchor(*run);
        preload = apprun::userReadablePreload(*run);
        console.emplace("QUILLMARK_CONSOLE_USER", "alex");
    }
    void TearDown() override {
        if (HasFailure() && run) apprun::keepFailedRun(*run);
    }

    std::filesystem::path installed(std::string_view systemTermsPath) const {
        return run->root() / std::filesystem::path(systemTermsPath).relative_path();
    }
    // Its first start, until it judges executions.
    void startAgent() { ASSERT_TRUE(apprun::startUntilJudging(*run, freshFiles)); }
    bool judging() { return apprun::judgesAFreshDenial(*run, ++freshFiles); }
    // Once the agent's monitoring was started: asks until it judges.
    bool judgingAgain() { return apprun::waitUntilJudging(*run, freshFiles); }
    // The built application, at `version` when one is given, downloaded and
    // unpacked by alex's UI agent.
    UpdateBundleFixture::Download download(const std::string& version = "") {
        const std::filesystem::path folder =
            run->root() / "home/alex" / ("download-" + std::to_string(++downloads));
        apprun::builtApplicationCopy(folder / "source", version);
        return apprun::downloadAs(kAlex, folder / "source", folder / "update");
    }
    // A user's UI agent hands the agent the update in the given form;
    // started, not waited for.
    apprun::UserProgram startHandOver(uid_t uid, const std::string& form,
                                      const UpdateBundleFixture::Download& update) {
        return apprun::UserProgram(
            uid, installed(installed::uiAgentExecutable), preload,
            {"ask", "uiAgent", form, "[" + nlohmann::json(update.application.string()).dump() + "]"});
    }
    static std::vector<std::string> replied(const std::string& selector, bool answer) {
        return {selector + " reply [" + (answer ? "true" : "false") + "]", "done"};
    }
    std::size_t updateChecks() {
        const auto requests = run->server().requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(),
                          [](const auto& request) { return request.endpoint == "updateCheck"; }));
    }

    std::optional<AgentRun> run;
    std::filesystem::path preload;
    std::optional<ScopedEnvironmentVariable> console;
    int freshFiles = 0;
    int downloads = 0;
};

}  // namespace qm::test::updaterun
