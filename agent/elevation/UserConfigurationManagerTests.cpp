/*
 * Tests downloading and enforcing the admin-users setting against a scripted server and an
 * in-memory account directory. Typically a test fills the directory, downloads a JSON answer, runs
 * enforcement, and compares the admin group and the logged lines with what it expects. The two
 * cancellation tests instead hold a first download on a delayed answer and end it by a second call
 * or by the caller's stop token.
 */
#include "agent/elevation/UserConfigurationManager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

using Strings = std::vector<std::string>;

// A configuration list with one local admin settings configuration whose
// groups are given as JSON.
std::string localAdminSettings(const std::string& groups) {
    // The leading type 1 configuration has to be skipped on the way to type 2, the local admin
    // settings. `groups` is inserted as raw JSON, so a test can also pass null fields or foreign
    // ids.
    return R"([{"configurationType": 1, "configurationSettings": []},
               {"configurationType": 2, "configurationSettings": )" +
           groups + "}]";
}

// Gives one exclusions group (id 3) with one username field (id 4) per user; no users give an
// empty field list. Names are not escaped, so they must not contain quotes or backslashes.
std::string exclusions(const Strings& users) {
    std::string fields;
    for (const auto& user : users)
        fields += std::string(fields.empty() ? "" : ",") + R"({"configurationFieldId": 4, "value": ")" +
                  user + "\"}";
    return R"([{"configurationFieldGroupId": 3, "fields": [)" + fields + "]}]";
}

class UserConfigurationManagerTest : public ::testing::Test, protected test::PolicyDownloadFixture {
  protected:
    void givenDirectory(const Strings& users, const Strings& administrators) {
        for (const auto& user : users) directory->addUser(user, {});
        directory->setAdminGroup(administrators);
    }
    Strings administrators() const { return directory->adminGroup().value().members; }
    void download(const std::string& answer) {
        // A failed ASSERT returns from this helper only, and the test that called it goes on.
        server.scriptAnswer("configurations", 200, answer);
        ASSERT_EQ(manager.downloadConfigurations(), PolicyUpdateResult::succeed);
    }
    ConfigurationAdminUsers setting() const {
        return manager.configurationDB()->configurationInternalStorage().adminUsersExclusion.wrappedValue();
    }

    // The order of these members matters: the logger and the directory must exist before the
    // scopes that install them, and the manager is built last, with both scopes in place.
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<InMemoryAccountDirectory> directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory{directory};
    UserConfigurationManager manager{std::make_shared<ConfigurationDB>(),
                                     std::make_shared<QMNetworkRequest>(), session, logSink()};
};

TEST_F(UserConfigurationManagerTest, EnforcementKeepsTheListedRootAndTheProductAccount) {
    // Enforcement walks the user list and asks for membership, so each spelling that a case puts
    // in the admin group needs an account of its own here.
    const Strings everyone{"root", "Quillmark", "alice", "bob", "ROOT", "QUILLMARK"};
    // The order in `after` counts. In the second case "Alice" keeps alice, QUILLMARK stays as the
    // product account and ROOT is removed; as no exact "root" was a member, it is added and comes
    // last.
    const struct {
        const char* title;
        std::string answer;
        Strings before;
        Strings after;
        bool rootReadded;
    } cases[] = {
        {"enabled, no users",
         localAdminSettings("[]"),
         {"root", "Quillmark", "alice", "bob"},
         {"root", "Quillmark"},
         false},
        {"enabled, a listed user in other letter case",
         localAdminSettings(exclusions({"Alice"})),
         {"alice", "ROOT", "QUILLMARK"},
         {"alice", "QUILLMARK", "root"},
         true},
        {"no local admin settings",
         R"([{"configurationType": 1, "configurationSettings": []}])",
         {"alice"},
         {"alice"},
         false},
        {"users only in another group or field",
         localAdminSettings(
             R"([{"configurationFieldGroupId": 1, "fields": [{"configurationFieldId": 4, "value": "alice"}]},
                                {"configurationFieldGroupId": 3, "fields": [{"configurationFieldId": 1, "value": "alice"}]},
                                {"configurationFieldGroupId": 3, "fields": null}])"),
         {"alice"},
         {"root"},
         true},
    };
    // The logger keeps its lines from case to case, so each case is measured against the total
    // before it: the running totals are 0, 1, 1 and 2.
    std::ptrdiff_t readdedBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case starts from a new directory, installed for this iteration over the fixture's
        // own. Reassigning the member is what makes givenDirectory() and administrators() use it
        // too.
        directory = std::make_shared<InMemoryAccountDirectory>();
        ScopedAccountDirectory scoped(directory);
        givenDirectory(everyone, c.before);
        download(c.answer);
        manager.applyAdminUsersConfiguration();
        EXPECT_EQ(administrators(), c.after);
        const auto lines = linesOf(OSLogType::info);
        const auto readded = std::count(lines.begin(), lines.end(),
                                        "User Configuration Manager: Re-adding 'root' user to admin group");
        EXPECT_EQ(readded, readdedBefore + (c.rootReadded ? 1 : 0));
        readdedBefore = readded;
        PolicyDownloadFixture::server.reset();
    }
}

TEST_F(UserConfigurationManagerTest, ADisabledSettingLeavesLaterGroupChangesAlone) {
    givenDirectory({"alice", "bob"}, {"alice"});
    download(R"([])");
    EXPECT_EQ(setting(), ConfigurationAdminUsers{});
    // bob joins after the download. An enabled setting without names would remove both users; the
    // disabled one returns before it reads the directory.
    directory->setAdminGroup(Strings{"alice", "bob"});
    manager.applyAdminUsersConfiguration();
    EXPECT_EQ(administrators(), (Strings{"alice", "bob"}));
    EXPECT_TRUE(linesOf(OSLogType::debug).size() == 1u);  // the download's line only
}

TEST_F(UserConfigurationManagerTest, ValuesAreKeptAsTheServerSendsThem) {
    // The field without a value adds nothing, and the names of both exclusions groups are joined
    // in order, with spaces and duplicates kept.
    download(localAdminSettings(
        R"([{"configurationFieldGroupId": 3, "fields": [{"configurationFieldId": 4, "value": " alice "},
                                                         {"configurationFieldId": 4},
                                                         {"configurationFieldId": 4, "value": "alice"}]},
            {"configurationFieldGroupId": 3, "fields": [{"configurationFieldId": 4, "value": "alice"}]}])"));
    EXPECT_EQ(setting(), (ConfigurationAdminUsers{true, {" alice ", "alice", "alice"}}));
    const auto request = requestsTo("configurations").at(0);
    EXPECT_EQ(request.query, "ComputerId=computer-1");
    EXPECT_EQ(request.header("OSType"), "2");
}

TEST_F(UserConfigurationManagerTest, AnIdentityErrorChangesNothing) {
    givenDirectory({"root", "alice"}, {"alice"});
    download(localAdminSettings("[]"));
    // Two different failures in turn: first listing the users throws, then listing works again but
    // there is no admin group. Each logs one line and ends the pass before any removal.
    directory->fail(InMemoryAccountDirectory::Operation::allUserIdentities, "down");
    manager.applyAdminUsersConfiguration();
    directory->fail(InMemoryAccountDirectory::Operation::allUserIdentities, std::nullopt);
    directory->setAdminGroup(std::nullopt);
    manager.applyAdminUsersConfiguration();
    EXPECT_EQ(
        linesOf(OSLogType::error),
        (Strings{"User Configuration Manager: Error removing admin users. Unknown error occured",
                 "User Configuration Manager: Error removing admin users. Admin user group not found"}));
    directory->setAdminGroup(Strings{"alice"});
    EXPECT_EQ(administrators(), (Strings{"alice"}));
}

TEST_F(UserConfigurationManagerTest, ASecondDownloadMakesTheFirstFailWhileItStoresItsOwn) {
    server.script(R"({"endpoint": "configurations", "delayMs": 30000})");
    auto first = std::async(std::launch::async, [&] { return manager.downloadConfigurations(); });
    // Waiting until the first request has arrived fixes the order of the two calls: the first task
    // is published and its answer still delayed by 30 s when the second call cancels it.
    server.waitForRequests(1);
    server.scriptAnswer("configurations", 200, localAdminSettings(exclusions({"carol"})));
    EXPECT_EQ(manager.downloadConfigurations(), PolicyUpdateResult::succeed);
    // The result is failed rather than canceled because nobody stopped the first caller's own
    // token.
    EXPECT_EQ(first.get(), PolicyUpdateResult::failed);
    const auto errors = linesOf(OSLogType::error);
    ASSERT_EQ(errors.size(), 1u);
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // error's own text open.
    EXPECT_EQ(errors[0].rfind("User Configuration Manager: Cannot get Configurations. ", 0), 0u);
    EXPECT_EQ(setting(), (ConfigurationAdminUsers{true, {"carol"}}));
}

TEST_F(UserConfigurationManagerTest, ACancelledCallerGetsCanceledWithoutALine) {
    server.script(R"({"endpoint": "configurations", "delayMs": 30000})");
    std::stop_source caller;
    auto first =
        std::async(std::launch::async, [&] { return manager.downloadConfigurations(caller.get_token()); });
    // The stop must meet a download already under way, not one that has yet to send its request.
    server.waitForRequests(1);
    caller.request_stop();
    EXPECT_EQ(first.get(), PolicyUpdateResult::canceled);
    EXPECT_TRUE(linesOf(OSLogType::error).empty());
    // The same manager then fails without a stop request, which shows that only the caller's token
    // suppresses the error line.
    server.scriptAnswer("configurations", 500, "down");
    EXPECT_EQ(manager.downloadConfigurations(), PolicyUpdateResult::failed);
    EXPECT_EQ(linesOf(OSLogType::error).size(), 1u);
}

// The timer's completion, the start-up task and the listener's queue may all
// enforce at once.
TEST_F(UserConfigurationManagerTest, EnforcementsRunningAtOnceAgree) {
    // root has an account but is not an administrator, so the threads compete to add it as well as
    // to remove alice and bob.
    givenDirectory({"root", "Quillmark", "alice", "bob", "carol"}, {"Quillmark", "alice", "bob", "carol"});
    download(localAdminSettings(exclusions({"carol"})));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) manager.applyAdminUsersConfiguration();
        });
    for (auto& thread : threads) thread.join();
    auto after = administrators();
    // Which thread adds root, and when, varies from run to run, so the members are compared in
    // sorted order.
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (Strings{"Quillmark", "carol", "root"}));
}

}  // namespace
}  // namespace qm
