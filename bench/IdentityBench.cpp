// isAdmin as the sudo check asks it: every user is listed and each is asked
// about its membership. The name asked for is no administrator's, so the
// whole list is walked.

#include <benchmark/benchmark.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/identity/SystemAccountDirectory.h"
#include "platform/root/Error.h"
#include "platform/root/SystemPath.h"
#include "shared/base/UserInfoHelper.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

void BM_IsAdminInMemory(benchmark::State& state) {
    const auto users = state.range(0);
    auto directory = std::make_shared<InMemoryAccountDirectory>();
    std::vector<std::string> administrators;
    for (std::int64_t i = 0; i < users; ++i) {
        UserAttributes attributes;
        attributes.fullName = "User " + std::to_string(i);
        attributes.uniqueID = std::to_string(501 + i);
        directory->addUser("user" + std::to_string(i), attributes);
        if (i % 10 == 0) administrators.push_back("user" + std::to_string(i));
    }
    directory->setAdminGroup(administrators);
    ScopedAccountDirectory scoped(directory);
    for (auto _ : state) benchmark::DoNotOptimize(UserInfoHelper::isAdmin("nobody-here"));
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_IsAdminInMemory)->Arg(1000);

// Reads only: a runner that refuses keeps the computer's accounts as they are.
class RefusingRunner final : public AccountCommandRunner {
  public:
    int run(const std::string&, const std::vector<std::string>&, const std::string&) override {
        throw AccountError("writes are not run in a benchmark");
    }
};

void BM_IsAdminThisMachine(benchmark::State& state) {
    const auto directory = std::make_shared<SystemAccountDirectory>(std::make_shared<RefusingRunner>());
    ScopedAccountDirectory scoped(directory);
    // A machine whose account database the reader cannot take is reported,
    // not an end of every benchmark after this one. The reason is the
    // directory's own: isAdmin gives every failure one fixed text.
    try {
        const auto users = directory->allUserIdentities().size();
        directory->adminGroupIdentity();
        for (auto _ : state) benchmark::DoNotOptimize(UserInfoHelper::isAdmin("nobody-here"));
        state.counters["users"] = static_cast<double>(users);
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("this machine's accounts cannot be read under the system root ") +
                             systemRoot() + ": " + error.what())
                                .c_str());
    }
}
BENCHMARK(BM_IsAdminThisMachine);

// The same databases' reader over password and group files of 1,000 users
// under a temporary root.
void BM_IsAdminSystemFiles(benchmark::State& state) {
    const auto users = state.range(0);
    test::TemporarySystemRoot root;
    std::filesystem::create_directories(root.path() / "etc");
    std::ofstream passwd(root.path() / "etc/passwd");
    std::string members;
    for (std::int64_t i = 0; i < users; ++i) {
        const auto name = "user" + std::to_string(i);
        passwd << name << ":x:" << 1000 + i << ":" << 1000 + i << ":User " << i << ",,,:/home/" << name
               << ":/bin/bash\n";
        if (i % 10 == 0) members += (members.empty() ? "" : ",") + name;
    }
    passwd.close();
    std::ofstream(root.path() / "etc/group") << "root:x:0:\nsudo:x:27:" << members << "\n";
    ScopedAccountDirectory scoped(
        std::make_shared<SystemAccountDirectory>(std::make_shared<RefusingRunner>()));
    for (auto _ : state) benchmark::DoNotOptimize(UserInfoHelper::isAdmin("nobody-here"));
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_IsAdminSystemFiles)->Arg(1000);

}  // namespace
}  // namespace qm
