/*
 * Tests the fixed exemptions, the product path check and the stored exclusions, mostly through
 * tables of cases. Each table row describes a process as a plain spec, which is turned into a
 * process object and handed to the helper. The stored exclusion tests use a real storage in a
 * temporary directory, while running processes come from a fake source that maps pids to paths.
 * The pids in a spec therefore have meaning only together with the fixture's map.
 */
#include "agent/maintenance/ExclusionsHelper.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/endpoint-security/QMESProcess.h"
#include "agent/stores/ExclusionsPersistentStorage.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Type = QMExclusionType;

// The running processes a test describes, by pid.
class FakeProcesses final : public ProcessInfoSource {
  public:
    explicit FakeProcesses(std::map<pid_t, std::string> paths) : paths_(std::move(paths)) {}
    int listAllPids(pid_t*, int) const override { return 0; }
    // A pid missing from the map yields no path, which is how the cases describe a related process
    // that can't be read.
    std::optional<std::string> pidPath(pid_t pid) const override {
        const auto found = paths_.find(pid);
        return found == paths_.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

  private:
    std::map<pid_t, std::string> paths_;
};

audit_token_t tokenOf(pid_t pid) {
    audit_token_t token{};
    // On macOS the sixth word of an audit token holds the pid, which is where audit_token_to_pid
    // reads it. The other words stay zero because the helper uses nothing but the pid.
    token.val[5] = static_cast<uint32_t>(pid);
    return token;
}

// Cases fill this by position, so reordering the fields would silently change their meaning, above
// all for the two neighbouring pids. The defaults let a case give just a path; pid 0 is not in the
// fixture's map, so an unset relation resolves to nothing.
struct ProcessSpec {
    std::string path{};
    std::string teamId{};
    std::string signingId{};
    bool isEsClient = false;
    pid_t responsible = 0;
    pid_t parent = 0;
};

// Starts from no system message and sets the properties the helper reads, so a test needs no live
// Endpoint Security event.
std::unique_ptr<QMESProcess> makeProcess(const ProcessSpec& spec) {
    auto process = std::make_unique<QMESProcess>(static_cast<const es_process_t*>(nullptr));
    process->setExecutable(std::make_shared<QMESFile>(spec.path, false, 0100755, 0));
    process->setTeamId(spec.teamId);
    process->setSigningId(spec.signingId);
    process->setIsEsClient(spec.isEsClient);
    process->setResponsibleAuditToken(tokenOf(spec.responsible));
    process->setParentAuditToken(tokenOf(spec.parent));
    return process;
}

// Positive cases are paired with near misses: changed letter case, a trailing slash, a foreign
// team, an identifier without its final dot, and a sibling whose name extends the bundle's. A case
// such as the helper inside the application with a foreign identifier shows that the path is
// enough when the signature test fails.
TEST(ExclusionsHelper, AlwaysExcludedInTheOrderOfItsTests) {
    const std::string team = "K7QW2ZR9XD";
    const std::string plugin = "/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle";
    struct Case {
        ProcessSpec process;
        bool excluded;
    };
    const Case cases[] = {
        {{"/usr/bin/true"}, false},
        {{"/usr/bin/true", "", "", true}, true},
        {{"/usr/sbin/securityd"}, true},
        {{"/usr/libexec/securityd_system"}, true},
        {{"/System/Library/CoreServices/backupd.bundle/Contents/Resources/backupd-helper"}, true},
        {{"/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/Metadata.framework/"
          "Versions/A/"
          "Support/mdsync"},
         true},
        {{"/usr/sbin/SecurityD"}, false},
        {{"/usr/sbin/securityd/"}, false},
        {{"/usr/local/lib/pam/QuillmarkAuthModule.dylib"}, true},
        {{"/usr/local/lib/pam/other.dylib"}, false},
        {{"/opt/tool", team, "com.quillmark.app.UIAgent"}, true},
        {{"/opt/tool", team, "com.other.tool"}, false},
        {{"/opt/tool", team, "com.quillmark"}, false},
        {{"/opt/tool", "A1B2C3D4E5", "com.quillmark.app"}, false},
        {{"/opt/tool", "k7qw2zr9xd", "com.quillmark.app"}, false},
        {{"/Applications/Quillmark.app/Contents/MacOS/helper", team, "com.other.tool"}, true},
        {{plugin}, true},
        {{plugin + "/Contents/MacOS/QuillmarkAuthPlugin"}, true},
        {{plugin + "Extra/Contents/MacOS/x"}, false},
        {{"/Applications/Quillmark.app"}, true},
        {{"/Applications/Quillmark.app/Contents/Resources/QuillmarkUninstaller"}, true},
        {{"/Applications/Quillmark.appendix/tool"}, false},
        {{"/Applications/quillmark.app/Contents/MacOS/Quillmark"}, false},
    };
    for (const auto& c : cases) {
        // The path, team and identifier are printed on failure, since the rows have no names of
        // their own.
        EXPECT_EQ(ExclusionsHelper::isAlwaysExcluded(*makeProcess(c.process)), c.excluded)
            << c.process.path << " " << c.process.teamId << " " << c.process.signingId;
    }
}

// A containing folder, a trailing space and an empty path must all fail, which rules out prefix
// matching.
TEST(ExclusionsHelper, ProductExecutablesMatchWhole) {
    EXPECT_TRUE(
        ExclusionsHelper::isProductExecutable("/Applications/Quillmark.app/Contents/MacOS/Quillmark"));
    EXPECT_TRUE(ExclusionsHelper::isProductExecutable("/usr/local/lib/pam/QuillmarkAuthModule.dylib"));
    EXPECT_FALSE(ExclusionsHelper::isProductExecutable("/Applications/Quillmark.app/Contents/MacOS"));
    EXPECT_FALSE(
        ExclusionsHelper::isProductExecutable("/Applications/Quillmark.app/Contents/MacOS/Quillmark "));
    EXPECT_FALSE(ExclusionsHelper::isProductExecutable(""));
}

// Members are built in the order they are declared: the storage's initializer uses the directory
// and the queue, so both must stay above it. Destruction runs the other way, so the storage goes
// before them.
class ExclusionsHelperExcludedTest : public ::testing::Test {
  protected:
    static constexpr const char* toolMain = "/Applications/Tool.app/Contents/MacOS/Tool";
    static constexpr const char* toolHelper = "/Applications/Tool.app/Contents/Helpers/worker";

    test::TemporaryDirectory directory;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
    std::unique_ptr<ExclusionsPersistentStorage> storage = [this] {
        auto made = std::make_unique<ExclusionsPersistentStorage>(
            QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false),
            queue);
        // The first exclusion names no user and so applies to "bob" as well as to an event without
        // a user. The second is limited to "alice" and to storage events.
        made->setExclusions({
            {toolMain, {QMExclusion(toolMain, Type::execute, "", "")}},
            {"/usr/local/bin/sync", {QMExclusion("/usr/local/bin/sync", Type::storage, "alice", "")}},
        });
        return made;
    }();
    // Pid 200 is the excluded main program, and 400 is a helper in the same bundle that has no
    // exclusion. Pid 999, used by some cases, is left out on purpose so that its lookup fails.
    ScopedProcessInfoSource processes{std::make_shared<FakeProcesses>(std::map<pid_t, std::string>{
        {200, toolMain},
        {300, "/Applications/Other.app/Contents/MacOS/Other"},
        {400, "/Applications/Tool.app/Contents/Helpers/worker"},
    })};

    // Runs before the members are destroyed, so operations still queued finish while the storage
    // and its directory exist.
    void TearDown() override { queue->waitUntilAllOperationsAreFinished(); }
};

// Each row isolates one condition of the lookup: the path, the kind of event, the user, the
// relation or the bundle.
TEST_F(ExclusionsHelperExcludedTest, OwnPathThenResponsibleThenParentInsideTheSameBundle) {
    struct Case {
        const char* name;
        ProcessSpec process;
        std::optional<std::string> user;
        Type type;
        bool excluded;
    };
    // In the row with an unreadable responsible process, pid 999 gives no path, the loop moves on
    // to parent 200, and that path lies in the same bundle and is excluded. With the program from
    // the other bundle, pid 200 resolves just as well but its path doesn't begin with that bundle,
    // so the answer is false. The tool outside any bundle is answered before a pid is looked up.
    const Case cases[] = {
        {"own path", {toolMain}, "bob", Type::execute, true},
        {"own path, another kind", {toolMain}, "bob", Type::storage, false},
        {"parent is the excluded main program",
         {toolHelper, "", "", false, 0, 200},
         "bob",
         Type::execute,
         true},
        {"same, for storage events", {toolHelper, "", "", false, 0, 200}, "bob", Type::storage, false},
        {"responsible is the excluded main program",
         {toolHelper, "", "", false, 200, 999},
         {},
         Type::execute,
         true},
        {"responsible unreadable, parent excluded",
         {toolHelper, "", "", false, 999, 200},
         {},
         Type::execute,
         true},
        {"neither related process excluded", {toolHelper, "", "", false, 400, 400}, {}, Type::execute, false},
        {"excluded parent in another bundle",
         {"/Applications/Other.app/Contents/MacOS/Other", "", "", false, 200, 200},
         {},
         Type::execute,
         false},
        {"outside any bundle, excluded parent",
         {"/usr/local/bin/tool", "", "", false, 200, 200},
         {},
         Type::execute,
         false},
        {"user named by the exclusion", {"/usr/local/bin/sync"}, "alice", Type::storage, true},
        {"another user", {"/usr/local/bin/sync"}, "bob", Type::storage, false},
        {"event without a user", {"/usr/local/bin/sync"}, {}, Type::storage, false},
        {"letter case differs", {"/usr/local/bin/Sync"}, "alice", Type::storage, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExclusionsHelper::isExcluded(storage.get(), *makeProcess(c.process), c.user, c.type),
                  c.excluded)
            << c.name;
    // The same process, user and kind as the first row, which is excluded there, so the missing
    // storage alone makes the difference.
    EXPECT_FALSE(ExclusionsHelper::isExcluded(nullptr, *makeProcess({toolMain}), "bob", Type::execute));
}

}  // namespace
}  // namespace qm
