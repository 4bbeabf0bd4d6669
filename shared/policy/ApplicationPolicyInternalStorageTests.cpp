/*
 * Checks what the in-memory policy store answers for made-up programs: which policy decides, what
 * confinement adds, what the decision cache keeps and how an update merges. Small specs with
 * defaults become policies and files; a test installs them with setPolicies or updatePolicies and
 * then asks inside a synchronous call on the store's queue, as its readers require. A file reaches
 * its policy through a shared application id, and many expected answers are policy ids, so the
 * list order given to a write matters as much as its content. A hand-set clock and a fixed time
 * zone make end dates and schedules repeatable. One test runs four reader threads against a writer
 * to see that none of them meets half a state.
 */
#include "shared/policy/ApplicationPolicyInternalStorage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Date = QMApplicationPolicy::Date;

// A policy with this application id is the default policy: it needs no file of its own and answers
// where no other policy applies.
const std::string defaultId = "00000000-0000-0000-0000-000000000000";
// Sixty-four hex digits are the length of a SHA-256, and the thirty-two below that of an MD5. The
// two values are unrelated, so an executable given one of them does not match a rule on the other.
const std::string sha = std::string(64, 'A');
const std::string md5 = std::string(32, 'B');

// Holds what the tests vary in a policy; policy() fills in the rest. Designated initializers must
// follow the order of declaration, so moving a field here breaks the callers that name it in
// today's order.
struct PolicySpec {
    std::string policyId{};
    std::string applicationId{};
    // A spec that names no action is a deny. Several tables below write out their permits and
    // leave the denies bare, so another default would turn their meaning round.
    QMPolicyActionIdStr action = QMPolicyActionIdStr::deny;
    std::optional<QMElevationStatus> elevation{};
    std::vector<std::string> deviceTypes{};
    std::vector<QMApplicationPolicySchedule> schedule{};
    std::optional<Date> endDate{};
    std::optional<bool> pinfold{};
    std::optional<bool> kill{};
    std::optional<QMPinfoldingPolicy> confinement{};
};

// Derives the policy's name and the application's name from the ids: id "p" for application "a"
// gives "policy p" and "application a". The literal arguments are the same for every policy made
// here, and DecisionFromAPolicyAndFromTheDefault expects what they lead to, QMMonitorOnly::secure
// among them.
QMApplicationPolicy policy(const PolicySpec& s) {
    return QMApplicationPolicy(s.policyId, std::nullopt, "policy " + s.policyId, s.applicationId,
                               "application " + s.applicationId, s.action, s.schedule, s.deviceTypes, "app",
                               QMMonitorOnly::secure, true, 1, std::nullopt, std::nullopt, s.endDate,
                               s.pinfold, s.kill, true, s.elevation, s.confinement, true);
}

// The application id alone sets a default policy apart. It permits unless told otherwise, the
// opposite of policy(), so a test can tell by the action as well as by the id that the default
// answered.
QMApplicationPolicy defaultPolicy(const std::string& policyId,
                                  QMPolicyActionIdStr action = QMPolicyActionIdStr::permit) {
    return policy({.policyId = policyId, .applicationId = defaultId, .action = action});
}

// Describes one file by the rules it carries; a field left out adds no rule, so an empty spec
// matches every executable. The source defaults to "apps", which matters to withdrawals, keyed by
// it, and to getMaxBuiltInFileVersions, which counts files of that source.
struct FileSpec {
    std::string applicationId{};
    int64_t id = 1;
    std::string fullPath{};
    std::string hash{};
    std::string cert{};
    std::string processPath{};
    std::string installedBy{};
    int64_t minSize = -1;
    int64_t maxSize = -1;
    std::string apiSource = "apps";
};

// Builds the certificate rule from the subject text with a default hash, so the tests compare
// certificates by subject and not by digest.
QMApplicationFile file(const FileSpec& s) {
    QMApplicationFile made(s.id, s.apiSource, s.fullPath, s.hash,
                           QMCertificateData(SHA256Hash(), s.cert, true), s.processPath, s.applicationId,
                           s.installedBy, s.minSize, s.maxSize, QMTransactionType::add, 0);
    return made;
}

// Gives every executable the same user and launcher. The process event records built further down
// repeat "alice" and "/sbin/launchd", because a cache probe made from such a record must stand for
// the same key as an executable made here.
PolicyApplicationInfo executable(std::string path, std::optional<std::string> sha256 = std::nullopt) {
    PolicyApplicationInfo info;
    info.path = std::move(path);
    info.username = "alice";
    info.launchingProcessPath = "/sbin/launchd";
    // Without a digest the identity stays absent altogether. That differs from an identity present
    // but empty, which tests set themselves when they mean content that has not been read.
    if (sha256) info.executableHashInfo = QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStr(*sha256));
    return info;
}

// Gives each test a fresh store on a clock that moves when the test says so, with helpers that ask
// the store on its queue. Writes are called directly on store_, since they take the queue
// themselves; calling one from inside a helper would enter the queue from a reader.
class ApplicationPolicyInternalStorageTest : public ::testing::Test {
  protected:
    // getPolicyDecision is a reader and must run inside policiesQueue().sync. The decision comes
    // back by value, so a test may go on using it after later writes.
    PolicyDecision decide(const PolicyApplicationInfo& info, bool isElevation = false) {
        return store_.policiesQueue().sync([&] { return store_.getPolicyDecision(info, isElevation); });
    }
    // Reduces a decision to the id of the policy that gave it. The built-in answer belongs to no
    // policy and gives an empty id, which is how tests without a default policy recognise that
    // nothing matched.
    std::string decidingPolicy(const PolicyApplicationInfo& info, bool isElevation = false) {
        return decide(info, isElevation).policyId;
    }
    // Runs a reader of the test's choice on the queue and returns its result. A plain auto return
    // type copies what the reader refers to, but a pointer into the store is passed on as it is,
    // so a test must be done with it before the next write installs another state.
    template <class F>
    auto read(F&& read) {
        // Here `read` is the parameter, which hides the member function of the same name, so this
        // calls the test's reader and does not recurse.
        return store_.policiesQueue().sync([&] { return read(store_); });
    }

    // Set before the clock and the store are built, since members are initialised in order of
    // declaration, and restored after both are gone. The schedule test computes its weekday and
    // minute in UTC, so local time has to agree with it.
    const test::ScopedEnvironmentVariable zone_{"TZ", "UTC"};
    // Time stands still until a test calls setNow, so an end date can equal the present moment
    // exactly and a cached answer can be told from a fresh one.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    ApplicationPolicyInternalStorage store_{clock_};
};

// Of two default policies the later, d2, replaces d1, and it moves behind the ordinary policies
// wherever it stood in the input: d1, p1, d2, p2 become p1, p2, d2.
TEST_F(ApplicationPolicyInternalStorageTest, LastDefaultPolicyWinsAndIsListedLast) {
    store_.setPolicies({defaultPolicy("d1"), policy({.policyId = "p1", .applicationId = "a"}),
                        defaultPolicy("d2"), policy({.policyId = "p2", .applicationId = "b"})},
                       {file({.applicationId = "a", .fullPath = "/bin/a"})}, {}, {});
    const auto policies = read([](auto& s) { return s.getPolicies(); });
    std::vector<std::string> ids;
    for (const auto& p : policies.policies) ids.push_back(p.policyId());
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "d2"}));
    // A file was stored above, yet getPolicies answers with the policies alone.
    EXPECT_TRUE(policies.files.empty());
    // No file names this path, so the default answers, and it must be the same one the list shows.
    EXPECT_EQ(decidingPolicy(executable("/bin/other")), "d2");
}

// Files are required, and beside them at least one policy, for which a default policy is enough.
// Policies alone or files alone do not count.
TEST_F(ApplicationPolicyInternalStorageTest, HasPoliciesNeedsFilesAndAPolicyOrDefault) {
    const auto somePolicy = policy({.policyId = "p", .applicationId = "a"});
    const auto someFile = file({.applicationId = "a", .fullPath = "/bin/a"});
    const struct {
        const char* name;
        std::vector<QMApplicationPolicy> policies;
        std::vector<QMApplicationFile> files;
        bool expected;
    } cases[] = {
        {"nothing", {}, {}, false},
        {"policies without files", {somePolicy, defaultPolicy("d")}, {}, false},
        {"files without policies", {}, {someFile}, false},
        {"files and a policy", {somePolicy}, {someFile}, true},
        {"files and a default policy", {defaultPolicy("d")}, {someFile}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A write replaces the whole state, so no case sees the policies or files of the one
        // before it.
        store_.setPolicies(c.policies, c.files, {}, {});
        EXPECT_EQ(read([](auto& s) { return s.hasPolicies(); }), c.expected);
    }
}

// Checks by which key a file is found. A file with a hash needs that hash even when its path fits
// too; a literal path is found by its exact text, so "/BIN/tool" misses "/bin/tool"; wildcards,
// expressions and files without a rule have no exact key and are tested on every lookup, where a
// wildcard ignores case.
TEST_F(ApplicationPolicyInternalStorageTest, IndexRoutesFilesByHashThenLiteralPathElseTestsEveryLookup) {
    const struct {
        const char* name;
        FileSpec file;
        PolicyApplicationInfo info;
        bool matches;
    } cases[] = {
        {"hash and path: found by its hash",
         {.fullPath = "/bin/tool", .hash = sha},
         executable("/bin/tool", sha),
         true},
        {"hash and path: not by its path alone",
         {.fullPath = "/bin/tool", .hash = sha},
         executable("/bin/tool"),
         false},
        {"literal path by its exact text", {.fullPath = "/bin/tool"}, executable("/bin/tool"), true},
        {"literal path not in another case", {.fullPath = "/bin/tool"}, executable("/BIN/tool"), false},
        {"literal path through the bundle path",
         {.fullPath = "/Applications/Tool.app"},
         [] {
             // The rule names the bundle's directory while the executable lies deeper inside it.
             // The rule can hold through bundlePath alone, so this case fails if the lookup asks
             // by the executable's path only.
             auto info = executable("/Applications/Tool.app/Contents/MacOS/Tool");
             info.bundlePath = "/Applications/Tool.app";
             return info;
         }(),
         true},
        {"wildcard in any case", {.fullPath = "/bin/*"}, executable("/BIN/tool"), true},
        {"expression", {.fullPath = "regex:^/opt/"}, executable("/opt/x"), true},
        {"no rule at all matches every executable", {}, executable("/anything"), true},
        {"MD5 hash",
         {.hash = md5},
         [] {
             // The identity carries an MD5 and nothing else, so the rule has to be found without a
             // SHA-256.
             auto info = executable("/bin/tool");
             info.executableHashInfo = QMExecutableHashInfo(MD5Hash::fromHexStr(md5));
             return info;
         }(),
         true},
        {"product hash",
         {.hash = "ext-identifier"},
         [] {
             auto info = executable("/ext");
             // The first three hashes are left out and the fourth is free text, not a digest of
             // fixed length. The file's one hash field must find it as it finds an MD5 or a
             // SHA-256.
             info.executableHashInfo =
                 QMExecutableHashInfo(std::nullopt, std::nullopt, std::nullopt,
                                      QMStringHash::fromHexStrWithoutSizeCheck("ext-identifier"));
             return info;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSpec spec = c.file;
        // Ties the case's file to the one policy below. The table leaves the application out
        // because a file whose application has no policy could decide nothing.
        spec.applicationId = "a";
        store_.setPolicies({policy({.policyId = "p", .applicationId = "a"})}, {file(spec)}, {}, {});
        // There is no default policy here, so a file that does not match leads to the built-in
        // answer and its empty id.
        EXPECT_EQ(decidingPolicy(c.info), c.matches ? "p" : "");
    }
}

// Thousands of keys, many sharing an application, some sharing a hash or a
// path: every file is still found under its own key and no other.
TEST_F(ApplicationPolicyInternalStorageTest, EachOfManyFilesIsFoundByItsOwnKey) {
    constexpr int count = 3000;
    // Writes n in hex from the right end of 64 zeros. For n = 26 the last digit becomes A and the
    // one before it 1, giving a text that ends in 1A; the loop stops once n is used up, and the
    // zeros on the left remain.
    auto hex = [](int n) {
        std::string text(64, '0');
        for (size_t i = 64; i-- > 0 && n > 0; n /= 16) text[i] = "0123456789ABCDEF"[n % 16];
        return text;
    };
    std::vector<QMApplicationPolicy> policies;
    // Policy p0 comes first and p39 last, so the smaller number wins wherever files of several
    // policies match one executable.
    for (int a = 0; a < 40; ++a)
        policies.push_back(
            policy({.policyId = "p" + std::to_string(a), .applicationId = "a" + std::to_string(a)}));
    std::vector<QMApplicationFile> files;
    // Each n adds two files for application n % 40, one by hash and one by path, 6000 in all, so
    // each application owns 150 of them.
    for (int n = 0; n < count; ++n) {
        const std::string application = "a" + std::to_string(n % 40);
        // Rounding down to an even number makes pairs share a hash: files 6 and 7 both carry
        // hex(6). No file carries the hash of an odd number.
        files.push_back(file({.applicationId = application, .id = n, .hash = hex(n / 2 * 2)}));
        files.push_back(
            file({.applicationId = application, .id = n, .fullPath = "/bin/t" + std::to_string(n / 3)}));
    }
    store_.setPolicies(policies, files, {}, {});
    // A step of 7 lands on even and odd numbers and on all three places within a group of three.
    // For an odd n no file has the hash, and since "/none" matches no path either, the answer is
    // empty.
    for (int n = 0; n < count; n += 7) {
        SCOPED_TRACE(n);
        // An even n shares its hash with the odd file after it, whose policy comes later.
        EXPECT_EQ(decidingPolicy(executable("/none", hex(n))),
                  n % 2 == 0 ? "p" + std::to_string(n % 40) : "");
        // Three files share each path; the policy listed first among theirs decides.
        const int first = n / 3 * 3;
        // The lowest application number wins, which is not always that of the first file, because
        // the numbers wrap at 40. For n = 161, first is 159; files 159, 160 and 161 belong to
        // applications 39, 0 and 1, so p0 decides.
        const int deciding = std::min({first % 40, (first + 1) % 40, (first + 2) % 40});
        EXPECT_EQ(decidingPolicy(executable("/bin/t" + std::to_string(n / 3))),
                  "p" + std::to_string(deciding));
    }
    // The paths in use end at /bin/t999, since 2999 / 3 is 999, so /bin/t3000 must find nothing.
    EXPECT_EQ(decidingPolicy(executable("/bin/t" + std::to_string(count))), "");
}

// Asks fileMatches directly, with no policy, index or cache in between, so a failure here lies in
// the rules themselves. A file matches when every rule it carries holds; rules it does not carry
// are passed over.
TEST_F(ApplicationPolicyInternalStorageTest, FileRulesHoldInTableOrder) {
    // Sets launcher path and launcher bundle apart, because a process rule may hold through the
    // whole launching path, through its last component or through the last component of the
    // bundle.
    auto withLaunch = [](std::string launching, std::string launchingBundle) {
        auto info = executable("/bin/tool");
        info.launchingProcessPath = std::move(launching);
        info.launchingProcessBundlePath = std::move(launchingBundle);
        return info;
    };
    auto withSize = [](int64_t size) {
        auto info = executable("/bin/tool");
        info.fileSize = size;
        return info;
    };
    auto withInstallers = [](std::vector<std::string> installers) {
        auto info = executable("/bin/tool");
        info.installedBy = std::move(installers);
        return info;
    };
    // Lets a case vary three facts on their own: whether the signature is valid, whether the chain
    // reaches an anchor, and whether the certificate itself is still valid. A subject rule needs
    // the first two to be known and true; the third does not count, which is why an expired leaf
    // still matches.
    auto signedBy = [](std::string subject, std::optional<bool> signatureIsValid = true,
                       std::optional<bool> chainReachesAnchor = true, bool isValid = true) {
        auto info = executable("/bin/tool");
        info.executableHashInfo =
            QMExecutableHashInfo(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::vector{QMCertificateData(SHA256Hash(), subject, isValid)});
        // An absent value means the signature was not examined. It counts as a failure for a
        // certificate rule, the same as false.
        info.executableHashInfo->signatureIsValid = signatureIsValid;
        info.executableHashInfo->chainReachesAnchor = chainReachesAnchor;
        return info;
    };
    const struct {
        const char* name;
        // Size bounds include their ends: with 10 to 100, a size of 100 matches and 101 does not.
        // A minimum of 0 switches the pair off, so 0 to 100 accepts 5000.
        FileSpec file;
        // An installer rule needs at least one recorded installer, so even "*" fails on an empty
        // list, and one fitting entry among several is enough. A launcher of "/" has no last
        // component at all, so an expression that accepts empty text does not match it either.
        PolicyApplicationInfo info;
        bool matches;
    } cases[] = {
        {"launching path", {.processPath = "/usr/bin/*"}, withLaunch("/usr/bin/env", ""), true},
        {"launching bundle's last component",
         {.processPath = "Finder.app"},
         withLaunch("/x", "/System/Finder.app"),
         true},
        {"launching path's last component", {.processPath = "zsh"}, withLaunch("/bin/zsh", ""), true},
        {"a root launching path has no component", {.processPath = "regex:^$"}, withLaunch("/", ""), false},
        {"other launcher", {.processPath = "zsh"}, withLaunch("/bin/bash", ""), false},
        {"hash against no identity", {.hash = md5}, executable("/bin/tool"), false},
        {"subject part in another case",
         {.cert = "developer id"},
         signedBy("CN=Developer ID Application: Maker"),
         true},
        {"no certificates", {.cert = "Maker"}, executable("/bin/tool"), false},
        {"self-made certificate with the subject", {.cert = "Maker"}, signedBy("Maker", true, false), false},
        {"copied chain", {.cert = "Maker"}, signedBy("Maker", false, true), false},
        {"signature not examined", {.cert = "Maker"}, signedBy("Maker", std::nullopt, std::nullopt), false},
        {"good signature, leaf expired", {.cert = "Maker"}, signedBy("Maker", true, true, false), true},
        {"minimum 0 and maximum 100 take any size", {.minSize = 0, .maxSize = 100}, withSize(5000), true},
        {"size inside the bounds", {.minSize = 10, .maxSize = 100}, withSize(100), true},
        {"size outside the bounds", {.minSize = 10, .maxSize = 100}, withSize(101), false},
        {"installers but none recorded", {.installedBy = "*"}, withInstallers({}), false},
        {"installer by wildcard",
         {.installedBy = "/usr/sbin/*"},
         withInstallers({"", "/usr/sbin/installer"}),
         true},
        {"installer by text in another case", {.installedBy = "/Tool"}, withInstallers({"/tool"}), true},
        {"first failing rule ends the test",
         {.fullPath = "/bin/*", .processPath = "nothing"},
         withLaunch("/x", ""),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file's application id stays empty here; fileMatches looks at the rules and leaves it
        // to the lookup to connect files with policies.
        EXPECT_EQ(ApplicationPolicyInternalStorage::fileMatches(file(c.file), c.info), c.matches);
    }
}

// The hash finds "second" while "first" comes from the files tested on every lookup. Taking the
// first hit route by route would answer "second"; candidates of all routes must be brought into
// list order before one is chosen.
TEST_F(ApplicationPolicyInternalStorageTest, PoliciesAreConsideredInServerOrderWhateverTheRoute) {
    // The file found by hash belongs to the later policy, the rule-less one to
    // the earlier: the server's order decides.
    store_.setPolicies({policy({.policyId = "first", .applicationId = "b"}),
                        policy({.policyId = "second", .applicationId = "a"})},
                       {file({.applicationId = "a", .hash = sha}), file({.applicationId = "b"})}, {}, {});
    EXPECT_EQ(decidingPolicy(executable("/bin/tool", sha)), "first");
}

// A decision that no digest can change is had before the file is read: the
// first policy that applies by path comes before every policy whose files
// need the content. Any earlier policy with such a file may still decide.
TEST_F(ApplicationPolicyInternalStorageTest, ADecisionBeforeTheContentOnlyWhereNoContentRuleComesFirst) {
    const auto byPath = file({.applicationId = "path", .fullPath = "*/denied/tool"});
    // No policy below names application "size", and its bounds of 1 to 10 do not fit the 1'000'000
    // bytes given to the executable. The file is there to show that it leaves the answer alone.
    const auto bySize = file({.applicationId = "size", .minSize = 1, .maxSize = 10});
    const struct {
        const char* name;
        std::vector<QMApplicationFile> earlier;  // files of the policy before the path's
        // Absent where the store must hold back: an earlier policy has a file that needs the
        // content, even if another file of the same policy needs only the path.
        std::optional<std::string> decidedBy;
    } cases[] = {
        {"no earlier policy", {}, "p-path"},
        {"an earlier path rule that does not match",
         {file({.applicationId = "first", .fullPath = "/bin/x"})},
         "p-path"},
        {"an earlier path rule that matches",
         {file({.applicationId = "first", .fullPath = "*/tool"})},
         "p-first"},
        {"an earlier hash rule", {file({.applicationId = "first", .hash = sha})}, std::nullopt},
        {"an earlier MD5 rule", {file({.applicationId = "first", .hash = md5})}, std::nullopt},
        {"an earlier certificate rule", {file({.applicationId = "first", .cert = "Maker"})}, std::nullopt},
        {"an earlier installer rule", {file({.applicationId = "first", .installedBy = "*"})}, std::nullopt},
        {"an earlier hash rule among path rules",
         {file({.applicationId = "first", .id = 2, .fullPath = "/bin/x"}),
          file({.applicationId = "first", .id = 3, .hash = sha})},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QMApplicationFile> files = c.earlier;
        files.push_back(byPath);
        files.push_back(bySize);
        // This hash rule belongs to a policy behind p-path. Whatever the digest turns out to be,
        // it cannot come first, so it must not hold back the early answer.
        files.push_back(file({.applicationId = "later", .hash = sha}));
        store_.setPolicies({policy({.policyId = "p-first", .applicationId = "first"}),
                            policy({.policyId = "p-path", .applicationId = "path"}),
                            policy({.policyId = "p-later", .applicationId = "later"}), defaultPolicy("d")},
                           files, {}, {});
        PolicyApplicationInfo info = executable("/Users/a/denied/tool");
        // An identity that is present but empty stands for an executable whose content has not
        // been read yet.
        info.executableHashInfo = QMExecutableHashInfo();
        info.fileSize = 1'000'000;
        // The pointer refers to a decision kept by the store and is still used after the queue
        // call, so no write may come between this line and its last use.
        const PolicyDecision* decided =
            read([&](auto& store) { return store.getDecisionBeforeContent(info); });
        EXPECT_EQ(decided ? std::optional(decided->policyId) : std::nullopt, c.decidedBy);
        // Where it decides, it decides as the whole lookup would.
        if (decided) {
            // Now the digest is known, and it is the very one p-later asks for. The full lookup
            // must still name the policy that answered early, since that policy stands before
            // p-later.
            info.executableHashInfo = QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStr(sha));
            EXPECT_EQ(decidingPolicy(info), *c.decidedBy);
        }
    }
    // Only the default would answer: the content may still decide.
    store_.setPolicies({policy({.policyId = "p-later", .applicationId = "later"}), defaultPolicy("d")},
                       {file({.applicationId = "later", .hash = sha})}, {}, {});
    PolicyApplicationInfo info = executable("/Users/a/other");
    info.executableHashInfo = QMExecutableHashInfo();
    // A null result tells the caller to read the content and ask again. Answering with the default
    // here would pass over p-later, which the digest could still bring in.
    EXPECT_EQ(read([&](auto& store) { return store.getDecisionBeforeContent(info); }), nullptr);
}

// A file whose content could not be read in time is judged as one that may
// hold any content: a blocking rule that only the unread content could tell
// apart denies it when it comes first; a permit is never taken on content
// that was not read, and what was read still decides the rest.
TEST_F(ApplicationPolicyInternalStorageTest, UnreadContentNeverPermitsWhatReadingItCouldDeny) {
    using Unread = ApplicationPolicyInternalStorage::UnreadContent;
    // Means that the SHA-256 is unread, and with it what the file was installed by. It says
    // nothing about the MD5, which may have been read all the same.
    const Unread digests{.digests = true};
    const Unread signature{.signature = true};
    const auto permit = QMPolicyActionIdStr::permit;
    const auto deny = QMPolicyActionIdStr::deny;
    const struct {
        const char* name;
        // Rules on what is known still count: a deny by SHA-256 is not taken when its path or its
        // size bounds already rule the file out. Where they leave it open, the hash is assumed to
        // match.
        FileSpec ruleFile;
        QMPolicyActionIdStr ruleAction;
        // The two flags stand apart. A certificate rule is in doubt only while the signature is
        // unread, so with unread digests alone the missing certificate counts as a plain mismatch
        // and the default answers.
        Unread unread;
        // Set opposite to the rule's action, so the expected id also shows which action won: a
        // deny in doubt beats a permitting default, while a permit in doubt yields to a denying
        // one.
        QMPolicyActionIdStr defaultAction;
        std::string decidedBy;
    } cases[] = {
        {"a deny by SHA-256, digests unread", {.hash = sha}, deny, digests, permit, "p-rule"},
        {"a deny by SHA-256, everything read", {.hash = sha}, deny, {}, permit, "d"},
        {"a deny by SHA-256 at another path",
         {.fullPath = "/bin/*", .hash = sha},
         deny,
         digests,
         permit,
         "d"},
        {"a deny by SHA-256 for other sizes",
         {.hash = sha, .minSize = 1, .maxSize = 9},
         deny,
         digests,
         permit,
         "d"},
        {"a deny by another MD5, which was read", {.hash = md5}, deny, digests, permit, "d"},
        {"a deny by installer, digests unread", {.installedBy = "*"}, deny, digests, permit, "p-rule"},
        {"a deny by certificate, signature unread", {.cert = "Maker"}, deny, signature, permit, "p-rule"},
        {"a deny by certificate, only digests unread", {.cert = "Maker"}, deny, digests, permit, "d"},
        {"a permit by SHA-256, digests unread", {.hash = sha}, permit, digests, deny, "d"},
        {"a permit by certificate, signature unread", {.cert = "Maker"}, permit, signature, deny, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSpec ruleFile = c.ruleFile;
        ruleFile.applicationId = "rule";
        store_.setPolicies({policy({.policyId = "p-rule", .applicationId = "rule", .action = c.ruleAction}),
                            defaultPolicy("d", c.defaultAction)},
                           {file(ruleFile)}, {}, {});
        PolicyApplicationInfo info = executable("/Users/a/tool");
        // The MD5 was read and differs from the one in the MD5 rule, so that rule is known not to
        // match although the SHA-256 is missing.
        info.executableHashInfo = QMExecutableHashInfo(MD5Hash::fromHexStr(std::string(32, 'C')));
        // 20 << 20 is 20'971'520 bytes, far outside the bounds of 1 to 9 that one case sets.
        info.fileSize = 20 << 20;
        EXPECT_EQ(read([&](auto& store) {
                      return store.getPolicyDecisionWithUnreadContent(info, c.unread);
                  }).policyId,
                  c.decidedBy);
        // What rests on unread content is kept for no later lookup.
        EXPECT_EQ(read([](auto& store) { return store.decisionCacheEntryCount(); }), 0u);
    }

    // What applies by what was read, ahead of the unread rule, still decides;
    // an unread rule ahead of it, or one whose policy does not apply now,
    // decides only when it may.
    const auto byPath = file({.applicationId = "path", .fullPath = "/Users/a/tool"});
    // The executable below has no SHA-256, so this rule can only hold by assumption, while the
    // path rule above holds by what is known.
    const auto byHash = file({.applicationId = "rule", .hash = sha});
    const struct {
        const char* name;
        // List order settles which of the two comes first. In the last case the deny ended one
        // second before the clock's time, so it does not apply, and its unread hash no longer
        // matters.
        std::vector<QMApplicationPolicy> policies;
        std::string decidedBy;
    } orders[] = {
        {"a permit by path first",
         {policy({.policyId = "p-path", .applicationId = "path", .action = permit}),
          policy({.policyId = "p-rule", .applicationId = "rule"})},
         "p-path"},
        {"the unread deny first",
         {policy({.policyId = "p-rule", .applicationId = "rule"}),
          policy({.policyId = "p-path", .applicationId = "path", .action = permit})},
         "p-rule"},
        {"the unread deny ended",
         {policy({.policyId = "p-rule", .applicationId = "rule", .endDate = clock_->now() - 1s}),
          policy({.policyId = "p-path", .applicationId = "path", .action = permit})},
         "p-path"},
    };
    for (const auto& c : orders) {
        SCOPED_TRACE(c.name);
        std::vector<QMApplicationPolicy> policies = c.policies;
        // The permitting default stands last, so it would show up as "d" if neither of the two
        // rules were taken.
        policies.push_back(defaultPolicy("d"));
        store_.setPolicies(policies, {byPath, byHash}, {}, {});
        PolicyApplicationInfo info = executable("/Users/a/tool");
        info.executableHashInfo = QMExecutableHashInfo();
        EXPECT_EQ(read([&](auto& store) {
                      return store.getPolicyDecisionWithUnreadContent(info, digests);
                  }).policyId,
                  c.decidedBy);
    }
}

// The MD5 of a large file covers its head and tail alone: a permit found by
// it stands for every file of that size with those blocks. A deny by a
// digest of the whole content (its SHA-256, the MD5 of a small file) names
// this very file and wins over it; anything else keeps the server's order.
TEST_F(ApplicationPolicyInternalStorageTest, ADenyByAWholeContentDigestOutranksAPermitByTheSampledMD5) {
    // One byte over the largest size whose MD5 still covers the whole content. At 1'024'000 bytes
    // an MD5 permit keeps its place in the order; at 1'024'001 it rests on head and tail and can
    // be outranked.
    constexpr int64_t large = 1'024'001;
    constexpr int64_t small = 1'024'000;
    const struct {
        const char* name;
        // In server order, and a spec without an action is a deny. The first two cases hold the
        // same policies and files and differ in size alone, so the change from "sha" to "md5"
        // comes from the size.
        std::vector<PolicySpec> policies;
        // The order of the files plays no part; the policies' order does. A path rule beside the
        // MD5 rule gives the same permit a second ground, so it no longer rests on the sampled MD5
        // and stays.
        std::vector<QMApplicationFile> files;
        int64_t size;
        // In the last case the SHA-256 deny unseats the MD5 permit, but the answer is then the
        // first policy up to that deny which is not such a permit. That is "sha permit", standing
        // second, and not the deny standing third.
        std::string decidedBy;
    } cases[] = {
        {"a large file's MD5 permit before a SHA-256 deny",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b"}},
         {file({.applicationId = "a", .hash = md5}), file({.applicationId = "b", .id = 2, .hash = sha})},
         large,
         "sha"},
        {"a small file's MD5 permit before a SHA-256 deny",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b"}},
         {file({.applicationId = "a", .hash = md5}), file({.applicationId = "b", .id = 2, .hash = sha})},
         small,
         "md5"},
        {"a large file's MD5 permit before a deny by path",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "path", .applicationId = "b"}},
         {file({.applicationId = "a", .hash = md5}),
          file({.applicationId = "b", .id = 2, .fullPath = "/bin/tool"})},
         large,
         "md5"},
        {"a large file's MD5 permit also brought in by its path",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b"}},
         {file({.applicationId = "a", .hash = md5}),
          file({.applicationId = "a", .id = 3, .fullPath = "/bin/tool"}),
          file({.applicationId = "b", .id = 2, .hash = sha})},
         large,
         "md5"},
        {"a large file's SHA-256 permit before an MD5 deny",
         {{.policyId = "sha", .applicationId = "b", .action = QMPolicyActionIdStr::permit},
          {.policyId = "md5", .applicationId = "a"}},
         {file({.applicationId = "a", .hash = md5}), file({.applicationId = "b", .id = 2, .hash = sha})},
         large,
         "sha"},
        {"a large file's MD5 permit, then a SHA-256 permit, then a SHA-256 deny",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha permit", .applicationId = "c", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b"}},
         {file({.applicationId = "a", .hash = md5}), file({.applicationId = "b", .id = 2, .hash = sha}),
          file({.applicationId = "c", .id = 3, .hash = sha})},
         large,
         "sha permit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QMApplicationPolicy> policies;
        for (const PolicySpec& spec : c.policies) policies.push_back(policy(spec));
        store_.setPolicies(std::move(policies), c.files, {}, {});
        PolicyApplicationInfo info = executable("/bin/tool");
        // The identity carries both digests, so the MD5 file and the SHA-256 files match together
        // and the ranking between them decides.
        info.executableHashInfo = QMExecutableHashInfo(MD5Hash::fromHexStr(md5), SHA256Hash::fromHexStr(sha));
        info.fileSize = c.size;
        EXPECT_EQ(decidingPolicy(info), c.decidedBy);
    }
}

// A large file whose SHA-256 was not read (no time, no room) but whose MD5
// was: the permit its head and tail bring in is one a SHA-256 deny would
// outrank, so that deny, which the unread digest could match, decides.
TEST_F(ApplicationPolicyInternalStorageTest,
       WithoutItsSHA256AFileIsDeniedWhereTheSHA256DenyWouldOutrankItsMD5Permit) {
    constexpr int64_t large = 1'024'001;
    constexpr int64_t small = 1'024'000;
    // Same sizes as in the test before, now with the SHA-256 missing. The deny behind the MD5
    // permit may or may not match, and the answer has to be one that the full digest could not
    // turn into a deny.
    const struct {
        const char* name;
        std::vector<PolicySpec> policies;
        int64_t size;
        std::string decidedBy;
    } cases[] = {
        {"a large file's MD5 permit before a SHA-256 deny",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b"}},
         large,
         "sha"},
        {"a small file's MD5 permit before a SHA-256 deny",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b"}},
         small,
         "md5"},
        {"a large file's MD5 permit before a SHA-256 permit",
         {{.policyId = "md5", .applicationId = "a", .action = QMPolicyActionIdStr::permit},
          {.policyId = "sha", .applicationId = "b", .action = QMPolicyActionIdStr::permit}},
         large,
         "md5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QMApplicationPolicy> policies;
        for (const PolicySpec& spec : c.policies) policies.push_back(policy(spec));
        store_.setPolicies(
            std::move(policies),
            {file({.applicationId = "a", .hash = md5}), file({.applicationId = "b", .id = 2, .hash = sha})},
            {}, {});
        PolicyApplicationInfo info = executable("/bin/tool");
        // The MD5 is known and matches; the SHA-256 is absent. The flag in the call below is what
        // marks it as unread and not merely as no match.
        info.executableHashInfo = QMExecutableHashInfo(MD5Hash::fromHexStr(md5), std::nullopt);
        info.fileSize = c.size;
        const PolicyDecision decided = read(
            [&](auto& store) { return store.getPolicyDecisionWithUnreadContent(info, {.digests = true}); });
        // For the large file the possible deny decides. For the small one the MD5 covers the whole
        // content, so the permit standing first is final. With a SHA-256 permit behind it there is
        // no deny to fear, and the MD5 permit stays as well.
        EXPECT_EQ(decided.policyId, c.decidedBy);
    }
}

// A file whose content cannot be read: no rule by content permits it, and
// the first that denies by content decides unless a rule by the rest comes
// before it.
TEST_F(ApplicationPolicyInternalStorageTest, WithoutItsContentAFileIsDeniedWhereARuleByContentCouldDenyIt) {
    // Returns the policy together with its file, so a case lists its rules once and their order
    // becomes the server's order.
    const auto byPath = [](QMPolicyActionIdStr action) {
        return std::pair(policy({.policyId = "path", .applicationId = "path", .action = action}),
                         file({.applicationId = "path", .id = 1, .fullPath = "/bin/tool"}));
    };
    const auto byContent = [](QMPolicyActionIdStr action) {
        return std::pair(policy({.policyId = "content", .applicationId = "content", .action = action}),
                         file({.applicationId = "content", .id = 2, .hash = sha}));
    };
    using P = QMPolicyActionIdStr;
    // Policies are written with QMPolicyActionIdStr, while a decision carries a QMPolicyActionId;
    // hence the two types in this table.
    const struct {
        const char* name;
        std::vector<std::pair<QMApplicationPolicy, QMApplicationFile>> rules;
        QMPolicyActionId action;
        std::string decidedBy;
    } cases[] = {
        {"a deny by path", {byPath(P::deny)}, QMPolicyActionId::deny, "path"},
        {"a permit by path", {byPath(P::permit)}, QMPolicyActionId::permit, "path"},
        {"a deny by content", {byContent(P::deny)}, QMPolicyActionId::deny, "content"},
        {"a permit by content before the default deny", {byContent(P::permit)}, QMPolicyActionId::deny, "d"},
        {"a permit by path before a deny by content",
         {byPath(P::permit), byContent(P::deny)},
         QMPolicyActionId::permit,
         "path"},
        {"a deny by content before a permit by path",
         {byContent(P::deny), byPath(P::permit)},
         QMPolicyActionId::deny,
         "content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QMApplicationPolicy> policies;
        std::vector<QMApplicationFile> files;
        for (const auto& [made, itsFile] : c.rules) {
            policies.push_back(made);
            files.push_back(itsFile);
        }
        // The default denies, so the permit by content case shows that the permit was passed over:
        // the answer is a deny from "d" and not from "content".
        policies.push_back(defaultPolicy("d", QMPolicyActionIdStr::deny));
        store_.setPolicies(std::move(policies), std::move(files), {}, {});
        PolicyApplicationInfo info = executable("/bin/tool");
        info.executableHashInfo = QMExecutableHashInfo();
        const PolicyDecision decided = read([&](auto& store) {
            // With digests and signature both unread, path, launcher, size and volume are what is
            // left to judge by.
            return store.getPolicyDecisionWithUnreadContent(info, {.digests = true, .signature = true});
        });
        EXPECT_EQ(decided.policyActionId, c.action);
        EXPECT_EQ(decided.policyId, c.decidedBy);
    }
}

TEST_F(ApplicationPolicyInternalStorageTest, FiltersDropExpiredUnscheduledAndOtherVolumePolicies) {
    const Date now = clock_->now();
    // Sets the volume's type and its network flag apart, since the device type UNC accepts either
    // one: a network volume whatever its type, or a volume whose type says UNC. Other device types
    // are compared with the type's name, without regard to case, and an absent type matches none
    // of them.
    auto on = [](std::optional<std::string> driveType, bool isNetwork) {
        auto info = executable("/bin/tool");
        info.driveType = std::move(driveType);
        info.isNetwork = isNetwork;
        return info;
    };
    // c_encoding counts from Sunday as 0, while a schedule counts from 1, so a Wednesday gives 3 +
    // 1 = 4.
    const int64_t weekday = 1 + std::chrono::weekday(std::chrono::floor<std::chrono::days>(now)).c_encoding();
    // Minutes since midnight in UTC: 13:45 gives 13 * 60 + 45 = 825. The fixture's time zone makes
    // the store see the same day and minute.
    const auto minute =
        std::chrono::duration_cast<std::chrono::minutes>(now - std::chrono::floor<std::chrono::days>(now))
            .count();
    // An end date still applies at its exact moment and ends after it. One schedule opens a minute
    // before now and covers it; the other opens five minutes later. A policy with no schedule
    // applies at any time.
    const struct {
        const char* name;
        PolicySpec spec;
        PolicyApplicationInfo info;
        bool applies;
    } cases[] = {
        {"end date equal to now", {.endDate = now}, executable("/bin/tool"), true},
        {"end date passed", {.endDate = now - 1s}, executable("/bin/tool"), false},
        {"empty schedule", {}, executable("/bin/tool"), true},
        {"inside the schedule", {.schedule = {{weekday, minute - 1, 2}}}, executable("/bin/tool"), true},
        {"outside the schedule", {.schedule = {{weekday, minute + 5, 2}}}, executable("/bin/tool"), false},
        {"UNC on a network volume", {.deviceTypes = {"unc"}}, on("Internal", true), true},
        {"UNC elsewhere", {.deviceTypes = {"UNC"}}, on("UNC", false), true},
        {"UNC on a local volume without type", {.deviceTypes = {"UNC"}}, on(std::nullopt, false), false},
        {"drive type in another case", {.deviceTypes = {"USB"}}, on("usb", false), true},
        {"drive type absent", {.deviceTypes = {"USB"}}, on(std::nullopt, false), false},
        {"drive type empty", {.deviceTypes = {""}}, on("", false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicySpec spec = c.spec;
        spec.policyId = "p";
        spec.applicationId = "a";
        // The file carries no rule and so matches every executable, which leaves the policy's own
        // filters as the one thing that can keep p from answering.
        store_.setPolicies({policy(spec)}, {file({.applicationId = "a"})}, {}, {});
        EXPECT_EQ(decidingPolicy(c.info), c.applies ? "p" : "");
    }
}

// Both policies apply through the same file. An execution takes the first in order, whereas an
// elevation looks further for one that allows elevating and so passes over "no".
TEST_F(ApplicationPolicyInternalStorageTest, ElevationPrefersAnElevatingPolicyExecutionTheFirst) {
    store_.setPolicies(
        {policy({.policyId = "no", .applicationId = "a", .elevation = QMElevationStatus::doNotElevate}),
         policy({.policyId = "yes", .applicationId = "a", .elevation = QMElevationStatus::allowElevation})},
        {file({.applicationId = "a"})}, {}, {});
    EXPECT_EQ(decidingPolicy(executable("/bin/tool"), false), "no");
    const PolicyDecision elevation = decide(executable("/bin/tool"), true);
    EXPECT_EQ(elevation.policyId, "yes");
    // The event type stays execute even for an elevation when a policy answers. The built-in
    // answer to an elevation says elevate, as the next test shows.
    EXPECT_EQ(elevation.policyEventType, QMEventActionType::execute);
    EXPECT_EQ(elevation.elevationStatus, QMElevationStatus::allowElevation);
}

// The policy is stored, but without a file nothing leads to it, and there is no default. An
// execution is then permitted, while an elevation is refused with the offer to ask for it.
TEST_F(ApplicationPolicyInternalStorageTest, WithoutPolicyOrDefaultTheBuiltInDecisionAnswers) {
    store_.setPolicies({policy({.policyId = "p", .applicationId = "a"})}, {}, {}, {});
    const struct {
        bool isElevation;
        QMPolicyActionId action;
        QMEventActionType eventType;
    } cases[] = {{false, QMPolicyActionId::permit, QMEventActionType::execute},
                 {true, QMPolicyActionId::denyWithRequest, QMEventActionType::elevate}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.isElevation);
        PolicyDecision expected;
        expected.policyActionId = c.action;
        expected.policyEventType = c.eventType;
        const PolicyDecision decision = decide(executable("/bin/tool"), c.isElevation);
        // Comparing with an otherwise default decision covers the fields not listed below, so the
        // built-in answer may set the action and the event type and nothing else. The checks that
        // follow then pin down what some of those default values are.
        EXPECT_EQ(decision, expected);
        EXPECT_EQ(decision.monitorOnly, QMMonitorOnly::inherit);
        EXPECT_TRUE(decision.reportPolicyAudit);
        EXPECT_FALSE(decision.showNotification || decision.pinfold || decision.pinfoldingPolicy ||
                     decision.killRunningProcess || decision.isSelfApprovalAllowed);
        EXPECT_EQ(decision.elevationStatus, QMElevationStatus::doNotElevate);
    }
}

TEST_F(ApplicationPolicyInternalStorageTest, DecisionFromAPolicyAndFromTheDefault) {
    const QMPinfoldingPolicy confinement(true, false, false, {}, {}, {});
    auto confined = policy({.policyId = "p",
                            .applicationId = "a",
                            .action = QMPolicyActionIdStr::denyWithRequest,
                            .pinfold = true,
                            .kill = true,
                            .confinement = confinement});
    // Asks for confinement just as the policy above does, so the missing confinement at the end of
    // the test comes from its being the default and not from its content.
    auto fallback = policy({.policyId = "d",
                            .applicationId = defaultId,
                            .action = QMPolicyActionIdStr::permit,
                            .elevation = QMElevationStatus::elevateSilently,
                            .pinfold = true,
                            .confinement = confinement});
    store_.setPolicies({confined, fallback}, {file({.applicationId = "a", .fullPath = "/bin/tool"})}, {}, {});

    const PolicyDecision fromPolicy = decide(executable("/bin/tool"));
    EXPECT_EQ(fromPolicy.policyActionId, QMPolicyActionId::denyWithRequest);
    EXPECT_EQ(fromPolicy.name, "policy p");
    EXPECT_EQ(fromPolicy.applicationId, "a");
    EXPECT_EQ(fromPolicy.applicationName, "application a");
    EXPECT_EQ(fromPolicy.monitorOnly, QMMonitorOnly::secure);
    EXPECT_TRUE(fromPolicy.reportPolicyAudit && fromPolicy.showNotification && fromPolicy.pinfold &&
                fromPolicy.pinfoldingPolicy && fromPolicy.killRunningProcess &&
                fromPolicy.isSelfApprovalAllowed);
    // The policy says nothing about elevation, which reads as doNotElevate.
    EXPECT_EQ(fromPolicy.elevationStatus, QMElevationStatus::doNotElevate);

    const PolicyDecision fromDefault = decide(executable("/bin/other"));
    EXPECT_EQ(fromDefault.policyId, "d");
    EXPECT_EQ(fromDefault.policyActionId, QMPolicyActionId::permit);
    // The notification and the confinement are dropped when the default answers, but its elevation
    // setting is kept.
    EXPECT_FALSE(fromDefault.showNotification);
    EXPECT_EQ(fromDefault.elevationStatus, QMElevationStatus::elevateSilently);
    EXPECT_FALSE(fromDefault.pinfold);
    EXPECT_FALSE(fromDefault.pinfoldingPolicy);
}

TEST_F(ApplicationPolicyInternalStorageTest, ExecutionsAreCachedOnlyWhenAPolicyOrTheDefaultAnswers) {
    // The policy has expired when first asked; turning the clock back shows
    // whether the first answer was remembered.
    const Date now = clock_->now();
    // At first p has been over for one second, so it cannot answer. A minute earlier it still
    // applies, so a second question that names p was evaluated anew, and one that repeats "d" came
    // from the cache.
    const struct {
        const char* name;
        bool withDefault;
        bool isElevation;
        std::string second;
    } cases[] = {
        {"default remembered as no policy", true, false, "d"},
        {"built-in permit evaluated afresh", false, false, "p"},
        {"elevation never cached", true, true, "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has moved the clock back, so it has to be set again for p to be expired
        // at the first question.
        clock_->setNow(now);
        std::vector<QMApplicationPolicy> policies{
            policy({.policyId = "p", .applicationId = "a", .endDate = now - 1s})};
        if (c.withDefault) policies.push_back(defaultPolicy("d"));
        store_.setPolicies(policies, {file({.applicationId = "a"})}, {}, {});
        EXPECT_EQ(decidingPolicy(executable("/bin/tool"), c.isElevation), c.withDefault ? "d" : "");
        // Only the clock changes between the two questions. A remembered answer is not judged
        // again when time moves; it lasts until a write brings an empty cache.
        clock_->setNow(now - 1min);
        EXPECT_EQ(decidingPolicy(executable("/bin/tool"), c.isElevation), c.second);
    }
}

// The bundle path takes part in matching but not in the cache key. The second question differs in
// nothing else, so it gets the remembered "p" although Other.app matches no file.
TEST_F(ApplicationPolicyInternalStorageTest, RecordsDifferingOnlyInBundlePathShareTheCachedAnswer) {
    store_.setPolicies({policy({.policyId = "p", .applicationId = "a"}), defaultPolicy("d")},
                       {file({.applicationId = "a", .fullPath = "/Applications/Tool.app"})}, {}, {});
    auto info = executable("/Applications/Tool.app/Contents/MacOS/Tool");
    info.bundlePath = "/Applications/Tool.app";
    EXPECT_EQ(decidingPolicy(info), "p");
    info.bundlePath = "/Applications/Other.app";
    EXPECT_EQ(decidingPolicy(info), "p");
    // An elevation bypasses the cache, so the changed bundle path is really looked at, no file
    // matches it, and the default answers.
    EXPECT_EQ(decidingPolicy(info, true), "d");
}

// The cached answer through a probe: nothing until a decision was stored,
// then exactly what getPolicyDecision answers, whether a policy or the
// default ("no policy" remembered) gave it; never a built-in permit, which is
// not stored.
TEST_F(ApplicationPolicyInternalStorageTest, AProbeAnswersOnlyWhatTheDecisionCacheHolds) {
    const struct {
        const char* name;
        std::string path;
        bool withDefault;
        // Absent where the built-in permit answers, since that one is not stored and the probe
        // must go on finding nothing.
        std::optional<std::string> cached;  // the deciding policy, once decided
    } cases[] = {
        {"a policy", "/bin/a", true, "p"},
        {"the default", "/bin/tool", true, "d"},
        {"the built-in permit", "/bin/tool", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QMApplicationPolicy> policies{policy({.policyId = "p", .applicationId = "a"})};
        if (c.withDefault) policies.push_back(defaultPolicy("d"));
        store_.setPolicies(policies, {file({.applicationId = "a", .fullPath = "/bin/a"})}, {}, {});
        // Path, launcher and user are the parts to note here: the key made from this record and
        // the probe that refers to it must agree on them.
        QMProcessEvent record("", "", "", false, QMPolicyActionId::permit, QMEventActionType::execute, "", "",
                              c.path, "/sbin/launchd", "", "alice", QMEncryptionStatus::notEncrypted,
                              QMElevationStatus::doNotElevate, {}, 1, 10, "", std::nullopt, std::nullopt,
                              false, false, QMExecutableHashInfo(), {});
        // The identity is handed over beside the record, whose own hash information is empty, so
        // key and probe both have to take it from here.
        const QMExecutableHashInfo identity(std::nullopt, SHA256Hash::fromHexStr(sha));
        // The probe refers to the record and the identity and brings the path's hash ready made,
        // so a hit needs no key to be built. The record and the identity must outlive it.
        const PolicyApplicationInfo::Probe probe{record, identity, std::hash<std::string>{}(c.path)};
        // Copies the decision while still on the queue, because the pointer leads into the store's
        // own cache.
        const auto cached = [&] {
            return read([&](auto& store) -> std::optional<PolicyDecision> {
                const PolicyDecision* decision = store.getCachedPolicyDecision(probe);
                if (!decision) return std::nullopt;
                return *decision;
            });
        };
        EXPECT_FALSE(cached().has_value());
        // Asking in full stores the answer under the key that PolicyApplicationInfo::of makes from
        // the same record and identity the probe stands for.
        const PolicyDecision decided = decide(PolicyApplicationInfo::of(record, identity));
        const auto answer = cached();
        EXPECT_EQ(answer.has_value(), c.cached.has_value());
        if (!answer || !c.cached) continue;
        EXPECT_EQ(answer->policyId, *c.cached);
        // Compares the whole decision and not just the id, so the cached form may lose no field.
        EXPECT_EQ(*answer, decided);
    }
}

// The first question leaves "d" remembered for /bin/tool. The update then adds a file for that
// path, and the later setPolicies takes it away again; an entry kept across either write would
// give the old answer.
TEST_F(ApplicationPolicyInternalStorageTest, EveryWriteStartsWithAnEmptyDecisionCache) {
    const auto policies = std::vector{policy({.policyId = "p", .applicationId = "a"}), defaultPolicy("d")};
    store_.setPolicies(policies, {file({.applicationId = "a", .fullPath = "/bin/a"})}, {}, {});
    EXPECT_EQ(decidingPolicy(executable("/bin/tool")), "d");
    store_.updatePolicies(policies, {file({.applicationId = "a", .id = 2, .fullPath = "/bin/tool"})}, {}, {},
                          {});
    EXPECT_EQ(decidingPolicy(executable("/bin/tool")), "p");
    store_.setPolicies(policies, {file({.applicationId = "a", .fullPath = "/bin/a"})}, {}, {});
    EXPECT_EQ(decidingPolicy(executable("/bin/tool")), "d");
}

// An unsigned program's identity has no certificate list when its hashes
// are computed and an empty one when the certificate-and-hash cache answers
// it: the lookup reads both alike, and the decision cache keeps one entry for
// them, whichever comes first and whether a key or a probe asks. A list with
// a certificate is another identity.
TEST_F(ApplicationPolicyInternalStorageTest, AnAbsentAndAnEmptyCertificateListShareOneDecisionCacheEntry) {
    using List = std::optional<std::vector<QMCertificateData>>;
    const List absent;
    const List empty = std::vector<QMCertificateData>{};
    const List signedBy = std::vector{QMCertificateData(SHA256Hash(), "Developer ID: A", true)};
    const struct {
        const char* name;
        List first;
        List second;
        // One entry when both lists are read as the same identity, two when one of them holds a
        // certificate.
        std::size_t entries;
    } cases[] = {
        {"computed, then from the hash cache", absent, empty, 1},
        {"from the hash cache, then computed", empty, absent, 1},
        {"the same empty list twice", empty, empty, 1},
        {"a certificate, then none", signedBy, absent, 2},
        {"an empty list, then a certificate", empty, signedBy, 2},
    };
    const auto identityWith = [](const List& certificates) {
        return QMExecutableHashInfo(MD5Hash::fromHexStr(md5), SHA256Hash::fromHexStr(sha),
                                    CDHash::fromHexStr(std::string(40, 'C')), std::nullopt, certificates);
    };
    const auto keyWith = [&](const List& certificates) {
        PolicyApplicationInfo key = executable("/bin/tool");
        key.executableHashInfo = identityWith(certificates);
        // The probe carries the same std::hash of the path, so key and probe have to be given
        // equal values to stand for one entry.
        key.pathHash = std::hash<std::string>{}(key.path);
        return key;
    };
    // Repeats the path, launcher and user that executable() sets. If one of them differed, the
    // probe would miss for a reason that has nothing to do with certificates.
    const QMProcessEvent record("", "", "", false, QMPolicyActionId::permit, QMEventActionType::execute, "",
                                "", "/bin/tool", "/sbin/launchd", "", "alice",
                                QMEncryptionStatus::notEncrypted, QMElevationStatus::doNotElevate, {}, 1, 10,
                                "", std::nullopt, std::nullopt, false, false, QMExecutableHashInfo(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This write also empties the cache, so the counts below start from nothing in each case.
        store_.setPolicies({policy({.policyId = "p", .applicationId = "a"}), defaultPolicy("d")},
                           {file({.applicationId = "a", .fullPath = "/bin/tool"})}, {}, {});
        EXPECT_EQ(decidingPolicy(keyWith(c.first)), "p");
        const QMExecutableHashInfo second = identityWith(c.second);
        const PolicyApplicationInfo::Probe probe{record, second, std::hash<std::string>{}(record.path())};
        // Reduced to a bool on the queue, so no pointer into the cache leaves the call.
        const bool probeHit =
            read([&](auto& store) { return store.getCachedPolicyDecision(probe) != nullptr; });
        // At this point only the first form has been asked in full, so the probe for the second
        // can hit only if both share one entry.
        EXPECT_EQ(probeHit, c.entries == 1);
        EXPECT_EQ(decidingPolicy(keyWith(c.second)), "p");
        // Asking in full with the second form adds an entry exactly where the probe missed: the
        // count becomes 2 with a certificate on one side and stays 1 otherwise.
        EXPECT_EQ(read([](auto& store) { return store.decisionCacheEntryCount(); }), c.entries);
        // Asked again in either form, nothing more is stored.
        EXPECT_EQ(decidingPolicy(keyWith(c.first)), "p");
        EXPECT_EQ(read([](auto& store) { return store.decisionCacheEntryCount(); }), c.entries);
    }
}

// Keeps the files' order, so comparing ids also checks where kept and added files end up.
std::vector<int64_t> ids(const std::vector<QMApplicationFile>& files) {
    std::vector<int64_t> result;
    for (const auto& f : files) result.push_back(f.applicationFileId());
    return result;
}

// Files count as the same when they differ in the file id alone. File 9 is therefore dropped as a
// copy of 2, and 5 as a copy of 4, while 6 has the same path but another application and is new.
TEST_F(ApplicationPolicyInternalStorageTest, UpdateRemovesByKeyDeduplicatesAndAddsOnlyNewFiles) {
    store_.setPolicies({},
                       {file({.applicationId = "a", .id = 1, .fullPath = "/one"}),
                        file({.applicationId = "a", .id = 1, .fullPath = "/two"}),
                        file({.applicationId = "a", .id = 1, .fullPath = "/one", .apiSource = "api"}),
                        file({.applicationId = "a", .id = 2, .fullPath = "/three"}),
                        file({.applicationId = "a", .id = 3, .fullPath = "/three"})},
                       {}, {});
    // The removal names application, source and id, and two stored files share that key, so one
    // removal takes out both.
    const auto [all, added] =
        store_.updatePolicies({},
                              {file({.applicationId = "a", .id = 9, .fullPath = "/three"}),
                               file({.applicationId = "a", .id = 4, .fullPath = "/four"}),
                               file({.applicationId = "a", .id = 5, .fullPath = "/four"}),
                               file({.applicationId = "b", .id = 6, .fullPath = "/three"})},
                              {{.applicationId = "a", .apiSource = "apps", .applicationFileId = 1}}, {}, {});
    // Both files keyed a/1/apps go, the api one stays; id 3 equals id 2.
    EXPECT_EQ(ids(all), (std::vector<int64_t>{1, 2, 4, 6}));
    EXPECT_EQ(all.front().apiSource(), "api");
    // The second result names what really came in, a part of what was passed: four files were
    // given and two were new.
    EXPECT_EQ(ids(added), (std::vector<int64_t>{4, 6}));
}

// Application, file id and source are compared each on its own: run
// together as one text, "a2" with file 12 would also withdraw "a" with file
// 212.
TEST_F(ApplicationPolicyInternalStorageTest, RemovalComparesApplicationIdAndSourceApart) {
    // The file of "b" tests the other border: run together, "b", 1 and "2apps" read b12apps, and
    // so do "b1", 2 and "apps" from the second removal.
    store_.setPolicies({},
                       {file({.applicationId = "a", .id = 212, .fullPath = "/one"}),
                        file({.applicationId = "a2", .id = 12, .fullPath = "/two"}),
                        file({.applicationId = "b", .id = 1, .fullPath = "/three", .apiSource = "2apps"})},
                       {}, {});
    const auto [all, added] =
        store_.updatePolicies({}, {},
                              {{.applicationId = "a2", .apiSource = "apps", .applicationFileId = 12},
                               {.applicationId = "b1", .apiSource = "apps", .applicationFileId = 2}},
                              {}, {});
    // The file that really carries "a2", 12 and "apps" goes, and the two lookalikes stay in their
    // old order.
    EXPECT_EQ(ids(all), (std::vector<int64_t>{212, 1}));
    EXPECT_TRUE(added.empty());
}

// A policy without a file is not one that matches everything. It takes a file with no rules to do
// that, so the default answers here for executions and elevations alike.
TEST_F(ApplicationPolicyInternalStorageTest, WithoutFilesEveryExecutionGetsTheDefaultDecision) {
    store_.setPolicies({policy({.policyId = "p", .applicationId = "a"}), defaultPolicy("d")}, {}, {}, {});
    EXPECT_EQ(decidingPolicy(executable("/bin/tool", sha)), "d");
    EXPECT_EQ(decidingPolicy(executable("/bin/tool", sha), true), "d");
}

TEST_F(ApplicationPolicyInternalStorageTest, VersionsReadAsDecimalsLaterOnesWinAndUpdatesMerge) {
    // One sign may come first, and after it digits up to the end. Other text counts as version 0,
    // and so does a number past the range of int64_t: 9223372036854775807 is kept, and one more
    // gives 0 instead of the largest value.
    const struct {
        const char* text;
        int64_t version;
    } cases[] = {{"12", 12},
                 {"+7", 7},
                 {"-3", -3},
                 {"1a", 0},
                 {"", 0},
                 {"-", 0},
                 {"+-5", 0},
                 {" 5", 0},
                 {"9223372036854775807", 9223372036854775807},
                 {"9223372036854775808", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same application is listed twice, first with version 1. The later entry wins even if
        // it reads as 0, so a text that cannot be read does not leave the 1 in place.
        store_.setPolicies({}, {}, {QMApplicationVersion("a", "1"), QMApplicationVersion("a", c.text)}, {});
        const auto versions = read([](auto& s) { return s.getVersions(); }).versions;
        ASSERT_EQ(versions.size(), 1u);
        EXPECT_EQ(versions.front().applicationFileId(), std::to_string(c.version));
    }
    store_.setPolicies({}, {}, {QMApplicationVersion("a", "1")}, {QMApplicationVersion("x", "4")});
    // An update merges: "a" is not mentioned and stays, "b" is added, and the built-in version of
    // "x" goes from 4 to 5. setPolicies would have replaced them instead.
    store_.updatePolicies({}, {}, {}, {QMApplicationVersion("b", "2")}, {QMApplicationVersion("x", "5")});
    const auto both = read([](auto& s) { return s.getPoliciesAndVersions(); });
    // Gathered in sorted maps because the store keeps versions in an unordered map, whose order
    // the test must not depend on.
    std::map<std::string, std::string> versions, builtIn;
    for (const auto& v : both.versions) versions[v.applicationId()] = v.applicationFileId();
    for (const auto& v : both.builtInVersions) builtIn[v.applicationId()] = v.applicationFileId();
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(builtIn, (std::map<std::string, std::string>{{"x", "5"}}));
}

// The largest id stands between two smaller ones, so taking the first or the last file of "a"
// would fail. "b" has a file from another source alone and does not appear at all.
TEST_F(ApplicationPolicyInternalStorageTest, NewestBuiltInFileVersionPerApplicationFromAppsFiles) {
    store_.setPolicies({},
                       {file({.applicationId = "a", .id = 5, .fullPath = "/1"}),
                        file({.applicationId = "a", .id = 9, .fullPath = "/2"}),
                        file({.applicationId = "a", .id = 7, .fullPath = "/3"}),
                        file({.applicationId = "b", .id = 3, .fullPath = "/4", .apiSource = "api"})},
                       {}, {});
    EXPECT_EQ(read([](auto& s) { return s.getMaxBuiltInFileVersions(); }),
              (ApplicationPolicyInternalStorage::VersionMap{{"a", 9}}));
}

TEST_F(ApplicationPolicyInternalStorageTest, ConfinementFileRulesAreSortedStablyByAction) {
    using A = QMPinfoldingAction;
    auto rule = [](std::string path, A action) {
        return QMPinfoldingFilePolicy(std::move(path), action, QMPinfoldingFilePermission::write);
    };
    // The actions are mixed on purpose. Sorted they come as unknown, permit, deny, and rules with
    // the same action keep their order, so /p1 stays before /p2 and /d1 before /d2.
    const QMPinfoldingPolicy confinement(
        false, true, false,
        {rule("/d1", A::deny), rule("/p1", A::permit), rule("/u1", A::unknown), rule("/d2", A::deny),
         rule("/p2", A::permit)},
        {}, {});
    // No file is needed, because the test reads the stored list and asks for no decision.
    store_.setPolicies(
        {policy({.policyId = "p", .applicationId = "a", .pinfold = true, .confinement = confinement})}, {},
        {}, {});
    const auto stored = read([](auto& s) { return s.getPolicies(); });
    std::vector<std::string> order;
    for (const auto& r : stored.policies.front().pinfoldingPolicy()->pfFilePolicy())
        order.emplace_back(r.path().path());
    EXPECT_EQ(order, (std::vector<std::string>{"/u1", "/p1", "/p2", "/d1", "/d2"}));
}

// Adds a parent program whose policy can confine it and a child whose own policy denies it. The
// tests then ask what the parent may start, open or reach.
class PinfoldingTest : public ApplicationPolicyInternalStorageTest {
  protected:
    // The child's policy denies while the parent's permits, so an answer that followed the child's
    // own policy would be noticed. The confinement and the pinfold flag are set apart, because
    // confining needs both.
    void confine(std::optional<QMPinfoldingPolicy> confinement, bool pinfold = true) {
        store_.setPolicies(
            {policy({.policyId = "parent",
                     .applicationId = "p",
                     .action = QMPolicyActionIdStr::permit,
                     .pinfold = pinfold,
                     .confinement = std::move(confinement)}),
             policy({.policyId = "child", .applicationId = "c", .action = QMPolicyActionIdStr::deny})},
            {file({.applicationId = "p", .fullPath = "/bin/parent"}),
             file({.applicationId = "c", .fullPath = "/bin/child"})},
            {}, {});
    }
    // The three flags switch the limits on starting, files and network separately. The two file
    // rules are present whatever the flags say, so a test can show that they have no effect while
    // the file flag is off.
    static QMPinfoldingPolicy confinement(
        bool spawning, bool files, bool network,
        std::vector<QMPinfoldingAssociatedApplicationPolicy> associated = {}) {
        return QMPinfoldingPolicy(
            spawning, files, network,
            {QMPinfoldingFilePolicy("/secret/*", QMPinfoldingAction::deny, QMPinfoldingFilePermission::read),
             QMPinfoldingFilePolicy("/shared/*", QMPinfoldingAction::permit,
                                    QMPinfoldingFilePermission::write)},
            {}, std::move(associated));
    }
    template <class F>
    auto ask(F&& question) {
        // Decisions and confinement questions are readers too, so they go through the queue like
        // those of the base fixture.
        return store_.policiesQueue().sync([&] { return question(store_); });
    }
};

// The restriction turns the meaning of the associated list round. When starting is restricted, the
// listed applications are the ones the parent may start; when it is not, they are the ones it may
// not. So the start is confined exactly when the two flags of a case are equal to neither both set
// nor both clear.
TEST_F(PinfoldingTest, ExecuteQuestionFollowsTheSpawningTable) {
    const std::vector<QMPinfoldingAssociatedApplicationPolicy> child{{"Child", "c"}};
    const struct {
        const char* name;
        bool associated;
        bool restrictSpawning;
        QMPolicyActionId action;
    } cases[] = {
        {"associated, restricted", true, true, QMPolicyActionId::permit},
        {"associated, not restricted", true, false, QMPolicyActionId::pinFolded},
        {"not associated, restricted", false, true, QMPolicyActionId::pinFolded},
        {"not associated, not restricted", false, false, QMPolicyActionId::permit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        confine(confinement(c.restrictSpawning, false, false,
                            c.associated ? child : std::vector<QMPinfoldingAssociatedApplicationPolicy>{}));
        const PolicyDecision decision = ask([](auto& s) {
            return s.getPinfoldingExecuteDecision(executable("/bin/parent"), executable("/bin/child"));
        });
        EXPECT_EQ(decision.policyActionId, c.action);
        // The parent's policy answers in all four cases, also where the start is permitted, and
        // the child's deny does not come into it.
        EXPECT_EQ(decision.policyId, "parent");
    }
}

// A child judged without its digest, where the associated applications are
// found by theirs: taken as one of them when they are what the parent may not
// start, never when they are what it may.
TEST_F(PinfoldingTest, AChildWithoutItsDigestIsConfinedWhereTheDigestCouldConfineIt) {
    using Unread = ApplicationPolicyInternalStorage::UnreadContent;
    // The child is known to the store by this digest alone, and the executable asked about carries
    // none, so whether it is the associated application stays open.
    const std::string digest(64, 'c');
    const std::vector<QMPinfoldingAssociatedApplicationPolicy> child{{"Child", "c"}};
    const struct {
        const char* name;
        bool restrictSpawning;
        // An empty value means nothing was left unread: the missing digest is then a plain
        // mismatch and the child is not one of the listed. An unread signature changes nothing,
        // because the child's file has no certificate rule.
        Unread unread;
        QMPolicyActionId action;
    } cases[] = {
        {"may not start them, digest unread", false, Unread{.digests = true}, QMPolicyActionId::pinFolded},
        {"may not start them, digest unknown", false, Unread{}, QMPolicyActionId::permit},
        {"may not start them, signature unread", false, Unread{.signature = true}, QMPolicyActionId::permit},
        {"may start them alone, digest unread", true, Unread{.digests = true}, QMPolicyActionId::pinFolded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.setPolicies({policy({.policyId = "parent",
                                    .applicationId = "p",
                                    .action = QMPolicyActionIdStr::permit,
                                    .pinfold = true,
                                    .confinement = confinement(c.restrictSpawning, false, false, child)}),
                            policy({.policyId = "child", .applicationId = "c"})},
                           {file({.applicationId = "p", .fullPath = "/bin/parent"}),
                            file({.applicationId = "c", .id = 2, .hash = digest})},
                           {}, {});
        const PolicyDecision decision = ask([&](auto& s) {
            return s.getPinfoldingExecuteDecision(executable("/bin/parent"), executable("/bin/child"), {},
                                                  c.unread);
        });
        EXPECT_EQ(decision.policyActionId, c.action);
    }
}

// A start judged without the child's content is confined wherever that
// content could make a rule of the confinement deny it; a confinement whose
// rules are all on what is known judges it as ever.
TEST_F(PinfoldingTest, AChildsUnreadContentNeverLetsItStartWhatReadingCouldRefuse) {
    // Hides the constant of the same name from the top of the file, so the cases here compare this
    // value with otherSHA.
    const std::string sha(64, 'a');
    const std::string otherSHA(64, 'b');
    using Unread = ApplicationPolicyInternalStorage::UnreadContent;
    const struct {
        const char* name;
        // Decides which way doubt works. When set, the child must be shown to be a listed one, so
        // an unread hash refuses it; when clear, it is refused if it might be a listed one. In
        // both directions doubt leads to pinFolded.
        bool restrictSpawning;
        FileSpec associated;
        std::optional<std::string> childSHA;
        // Written as digests, then signature. Rules on the path alone are settled without the
        // content, so both flags may be set and the answer is still permit, once because the child
        // is not listed and once because it is.
        Unread unread;
        QMPolicyActionId action;
    } cases[] = {
        {"only its associated by hash, unread",
         true,
         {.hash = sha},
         std::nullopt,
         {true, true},
         QMPolicyActionId::pinFolded},
        {"only its associated by hash, read as it", true, {.hash = sha}, sha, {}, QMPolicyActionId::permit},
        {"all but its associated by hash, unread",
         false,
         {.hash = sha},
         std::nullopt,
         {true, false},
         QMPolicyActionId::pinFolded},
        {"all but its associated by hash, read as another",
         false,
         {.hash = sha},
         otherSHA,
         {},
         QMPolicyActionId::permit},
        {"all but its associated by hash, read as it",
         false,
         {.hash = sha},
         sha,
         {},
         QMPolicyActionId::pinFolded},
        {"all but its associated by certificate, signature unread",
         false,
         {.cert = "Maker"},
         otherSHA,
         {false, true},
         QMPolicyActionId::pinFolded},
        {"all but its associated by path alone, unread",
         false,
         {.fullPath = "/bin/elsewhere"},
         std::nullopt,
         {true, true},
         QMPolicyActionId::permit},
        {"only its associated by path alone, unread",
         true,
         {.fullPath = "/bin/child"},
         std::nullopt,
         {true, true},
         QMPolicyActionId::permit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied so that the application and a file id of its own can be filled in, which ties the
        // rule to the associated application "c".
        FileSpec associated = c.associated;
        associated.applicationId = "c";
        associated.id = 2;
        store_.setPolicies(
            {policy({.policyId = "parent",
                     .applicationId = "p",
                     .action = QMPolicyActionIdStr::permit,
                     .pinfold = true,
                     .confinement = confinement(c.restrictSpawning, false, false, {{"Child", "c"}})}),
             policy({.policyId = "child", .applicationId = "c", .action = QMPolicyActionIdStr::permit})},
            {file({.applicationId = "p", .fullPath = "/bin/parent"}), file(associated)}, {}, {});
        const PolicyDecision decision = ask([&](auto& s) {
            return s.getPinfoldingExecuteDecision(executable("/bin/parent"),
                                                  executable("/bin/child", c.childSHA), Unread{}, c.unread);
        });
        EXPECT_EQ(decision.policyActionId, c.action);
        // The child's policy permits here, so the id is what shows that the parent's confinement
        // gave the answer.
        EXPECT_EQ(decision.policyId, "parent");
    }
}

// A launcher judged without its content could be one a confinement knows by
// that content: a start that confinement would deny is confined.
TEST_F(PinfoldingTest, ALaunchersUnreadContentBringsInEveryConfinementThatWouldDenyTheStart) {
    using Unread = ApplicationPolicyInternalStorage::UnreadContent;
    // The launcher is known by its hash alone and may not start application "c". The program asked
    // about as parent has another path and no digest, so whether this policy is its own depends on
    // content that was not read.
    store_.setPolicies(
        {policy({.policyId = "launcher",
                 .applicationId = "p",
                 .action = QMPolicyActionIdStr::permit,
                 .pinfold = true,
                 .confinement = confinement(false, false, false, {{"Child", "c"}})}),
         policy({.policyId = "child", .applicationId = "c", .action = QMPolicyActionIdStr::permit})},
        {file({.applicationId = "p", .hash = std::string(64, 'a')}),
         file({.applicationId = "c", .id = 2, .fullPath = "/bin/child"})},
        {}, {});
    const struct {
        const char* name;
        const char* child;
        // With nothing marked as unread the missing digest is a mismatch, the confinement does not
        // concern this parent, and the start is permitted. With it unread, the confinement is
        // tried, but it counts only if it would deny this child.
        Unread parentUnread;
        QMPolicyActionId action;
    } cases[] = {
        {"its forbidden child, its content unread", "/bin/child", {true, true}, QMPolicyActionId::pinFolded},
        {"its forbidden child, read as another launcher", "/bin/child", {}, QMPolicyActionId::permit},
        {"a child no confinement forbids, its content unread",
         "/bin/other",
         {true, true},
         QMPolicyActionId::permit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PolicyDecision decision = ask([&](auto& s) {
            return s.getPinfoldingExecuteDecision(executable("/bin/launcher"), executable(c.child),
                                                  c.parentUnread, Unread{});
        });
        EXPECT_EQ(decision.policyActionId, c.action);
        // In the permitted cases the answer need not come from this policy, so the id is checked
        // for the confined one alone.
        if (c.action == QMPolicyActionId::pinFolded) {
            EXPECT_EQ(decision.policyId, "launcher");
        }
    }
}

// The flag and the confinement are needed together. In the second case the confinement would
// restrict starting, files and network, yet with the flag off none of it takes effect.
TEST_F(PinfoldingTest, UnconfinedApplicationsGetTheirDecisionOrNone) {
    const struct {
        const char* name;
        std::optional<QMPinfoldingPolicy> confinement;
        bool pinfold;
    } cases[] = {
        {"pinfolded without confinement", std::nullopt, true},
        {"confinement without pinfold", confinement(true, true, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        confine(c.confinement, c.pinfold);
        // /bin/other is not an associated application, so a confinement in force with restricted
        // starting would refuse it.
        EXPECT_EQ(ask([](auto& s) {
                      return s.getPinfoldingExecuteDecision(executable("/bin/parent"),
                                                            executable("/bin/other"));
                  }).policyActionId,
                  QMPolicyActionId::permit);
        // No value means that confinement has nothing to say about this access. That is different
        // from a permit, which a confined application can also get.
        EXPECT_FALSE(ask([](auto& s) {
            return s.getPinfoldingFileDecision(executable("/bin/parent"), 2, "/secret/a", false);
        }));
        EXPECT_FALSE(ask([](auto& s) { return s.getPinfoldingNetworkDecision(executable("/bin/parent")); }));
    }
}

// Access 2 is asked as a write and 1 as a read, and the event type follows it. The deny on /secret
// is given for reading and stops a write as well. A path that no rule names gives the action none,
// with the decision still marked as confined.
TEST_F(PinfoldingTest, FileAndNetworkQuestionsNarrowTheDecision) {
    confine(confinement(false, true, true));
    const struct {
        int32_t access;
        const char* path;
        QMPolicyActionId action;
        QMEventActionType eventType;
    } cases[] = {
        {2, "/secret/a", QMPolicyActionId::pinFolded, QMEventActionType::write},
        {1, "/secret/a", QMPolicyActionId::pinFolded, QMEventActionType::read},
        {2, "/shared/a", QMPolicyActionId::permit, QMEventActionType::write},
        {1, "/elsewhere", QMPolicyActionId::none, QMEventActionType::read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto decision = ask([&](auto& s) {
            return s.getPinfoldingFileDecision(executable("/bin/parent"), c.access, c.path, false);
        });
        // Stops the test here if there is no decision, since the lines below read through it.
        ASSERT_TRUE(decision);
        EXPECT_EQ(decision->policyActionId, c.action);
        EXPECT_EQ(decision->policyEventType, c.eventType);
        EXPECT_TRUE(decision->pinfold);
        EXPECT_EQ(decision->policyId, "parent");
    }
    const auto network =
        ask([](auto& s) { return s.getPinfoldingNetworkDecision(executable("/bin/parent")); });
    ASSERT_TRUE(network);
    EXPECT_EQ(network->policyActionId, QMPolicyActionId::pinFolded);
    EXPECT_EQ(network->policyEventType, QMEventActionType::execute);

    // The parent is still pinfolded and the file rules are still there. With the file and network
    // flags off, neither question gets an answer.
    confine(confinement(false, false, false));
    EXPECT_FALSE(ask([](auto& s) {
        return s.getPinfoldingFileDecision(executable("/bin/parent"), 2, "/secret/a", false);
    }));
    EXPECT_FALSE(ask([](auto& s) { return s.getPinfoldingNetworkDecision(executable("/bin/parent")); }));
}

// Two states whose lists, index and versions only fit together: a reader that
// saw parts of both would get a policy of the other state or a count that
// disagrees with the version.
TEST_F(ApplicationPolicyInternalStorageTest, ReadersSeeOnlyWholeStatesWhileWritesSwap) {
    const std::vector<QMApplicationPolicy> first{policy({.policyId = "A", .applicationId = "a"})};
    const std::vector<QMApplicationFile> firstFiles{file({.applicationId = "a", .hash = sha})};
    // B stands second, so an index made for this state can point at position 1, which the list of
    // the first state does not have. Both states know the same hash, so a lookup finds a policy in
    // either.
    const std::vector<QMApplicationPolicy> second{policy({.policyId = "B0", .applicationId = "b0"}),
                                                  policy({.policyId = "B", .applicationId = "b"})};
    const std::vector<QMApplicationFile> secondFiles{file({.applicationId = "b0", .fullPath = "/nothing"}),
                                                     file({.applicationId = "b", .hash = sha})};
    // The version's text is the number of policies in its state, "1" here and "2" for the other.
    // That lets a reader check one part of the state against another.
    store_.setPolicies(first, firstFiles, {QMApplicationVersion("v", "1")}, {});

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int64_t> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // The reader's number picks one of four mixtures: even ones ask for executions and odd
        // ones for elevations, while the first two go through the queue and the last two through
        // the read lock.
        readers.emplace_back([&, r] {
            auto info = executable("/bin/tool" + std::to_string(r), sha);
            // Half the readers on the queue, half through the decision paths' read lock.
            const bool onQueue = r < 2;
            while (!done) {
                auto check = [&] {
                    // The decision and the lists are read within one hold on the state, so they
                    // must come from the same write. Two separate calls could properly see two
                    // states.
                    const auto policyId = store_.getPolicyDecision(info, r % 2 == 1).policyId;
                    const auto seen = store_.getPoliciesAndVersions();
                    const bool whole =
                        (policyId == "A" || policyId == "B") &&
                        std::to_string(seen.policies.size()) == seen.versions.front().applicationFileId();
                    // Counted and not asserted here, so the readers go on and the test judges the
                    // sum once they have ended.
                    if (!whole) ++mixed;
                };
                if (onQueue) {
                    store_.policiesQueue().sync(check);
                } else {
                    store_.readPolicies(check);
                }
                info.username += "x";  // a new key now and then, so lookups miss the cache
                // The name grows from 5 to 64 letters and starts over, so a reader goes round 60
                // keys. It meets new ones after each write and remembered ones when no write came
                // for a whole round.
                if (info.username.size() > 64) info.username = "alice";
                ++lookups;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        if (round % 2 == 0) {
            store_.setPolicies(second, secondFiles, {QMApplicationVersion("v", "2")}, {});
        } else {
            // Withdraws the file of "b0" by its source and its default id 1. The file of "b" with
            // the shared hash stays behind, but the policies now hold A alone, so it leads to
            // nothing. The version is merged back to 1 to agree with the single policy.
            store_.updatePolicies(first, firstFiles,
                                  {{.applicationId = "b0", .apiSource = "apps", .applicationFileId = 1}},
                                  {QMApplicationVersion("v", "1")}, {});
        }
    }
    // Let the readers run at least once after the last write.
    const int64_t seen = lookups;
    while (lookups < seen + 8) std::this_thread::yield();
    // Has to come before the joins, because the readers loop until they see it.
    done = true;
    for (auto& reader : readers) reader.join();
    // Read after all the readers have ended, so no late count can be missed.
    EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace qm
