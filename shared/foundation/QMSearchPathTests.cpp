#include "shared/foundation/QMSearchPath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "tests/support/RecordingSystemLog.h"

namespace qm {
namespace {

struct MatchCase {
    std::string pattern;
    std::string path;
    bool matches;
};

TEST(SearchPath, MatchesInTheFourStepOrder) {
    const std::vector<MatchCase> cases = {
        // Wildcards: "*" crosses "/", the whole text must be covered, case ignored.
        {"/Applications/*.app", "/applications/Safari.APP", true},
        {"/Applications/*.app", "/Applications/Sub/Folder/X.app", true},
        {"/Applications/*.app", "/Applications/X.app/Contents", false},
        {"/Applications/*", "/Applications/", true},
        // "?" is one character, but only in a pattern with "*".
        {"/usr/bin/?ar*", "/usr/bin/tar", true},
        {"/usr/bin/?ar*", "/usr/bin/jar2", true},
        {"/usr/bin/?ar*", "/usr/bin/ar", false},
        {"/usr/bin/?ar", "/usr/bin/tar", false},
        {"/usr/bin/?ar", "/USR/bin/?AR", true},
        // A backslash is an ordinary character, "*" is never escaped.
        {"/tmp/a\\b*", "/TMP/a\\bc", true},
        {"/tmp/a\\b*", "/tmp/ab", false},
        {"/tmp/a\\*", "/tmp/a\\xyz", true},
        // All-match.
        {"*", "/anything/at/all", true},
        {"*", "", false},
        {"**", "x", true},
        // Regular expressions search, case-sensitively.
        {"regex:^/opt/.+\\.sh$", "/opt/a/b.sh", true},
        {"regex:^/opt/.+\\.sh$", "/OPT/a.sh", false},
        {"regex:bin", "/usr/local/bin/tool", true},
        // ... and fall back to the whole text, case ignored.
        {"regex:bin", "REGEX:BIN", true},
        // An expression that does not compile matches nothing, not even itself.
        {"regex:[", "regex:[", false},
        {"regex:[", "/any", false},
        // Only the exact lower-case prefix marks an expression.
        {"Regex:abc", "regex:ABC", true},
        {"Regex:abc", "/x/abc", false},
        // A "*" inside an expression is the expression's, not a wildcard.
        {"regex:^/a*$", "/aaa", true},
        {"regex:^/a*$", "/abc", false},
        // Its own wildcard test would accept this path; only the expression
        // and the whole-text comparison count.
        {"regex:^/x*", "regex:^/xyz", false},
        {"regex:^/x*", "REGEX:^/X*", true},
        // Unicode case folding; diacritics count.
        {"/Users/*/ÉCOLE/*", "/Users/x/école/y", true},
        {"/Users/*/ECOLE/*", "/Users/x/école/y", false},
        {"/Straße/*", "/STRASSE/x", true},
        {"/Ünïcödé", "/üNÏCÖDÉ", true},
        {"/tmp/?", "/tmp/é", false},  // no "*": "?" is literal
        {"/tmp/?*", "/tmp/é", true},
        {"/tmp/x*", "", false},
        // Ill-formed bytes in a path: a truncated sequence is one character.
        {"/a/?/*", "/A/\xE2\x82/b", true},
        {"/tmp/\xFF*", "/TMP/\xFFx", true},
        // A literal path is compared whole; an ASCII one still meets paths
        // whose folding turns out ASCII.
        {"/usr/bin/env", "/USR/BIN/ENV", true},
        {"/usr/bin/env", "/usr/bin/env2", false},
        {"/usr/bin/env", "/usr/bin/en", false},
        {"/STRASSE/x", "/Straße/X", true},
        {"/kelvin", "/\u212Aelvin", true},
        {"/Straße/x", "/strasse/x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMSearchPath(c.pattern).isMatching(c.path), c.matches) << c.pattern << " vs " << c.path;
    }
}

TEST(SearchPath, FieldsFollowFromTheText) {
    const QMSearchPath all("*");
    EXPECT_TRUE(all.containsWildcard());
    EXPECT_TRUE(all.containsAllMatchWildcard());
    const QMSearchPath two("**");
    EXPECT_TRUE(two.containsWildcard());
    EXPECT_FALSE(two.containsAllMatchWildcard());

    const QMSearchPath path("/a//b\\c/*/");
    EXPECT_EQ(path.path(), "/a//b\\c/*/");
    EXPECT_EQ(path.pathComponents(), (std::vector<std::string>{"a", "b\\c", "*"}));
    EXPECT_EQ(path.pathWithEscapedBackslash(), "/a//b\\\\c/*/");
    EXPECT_EQ(path.predicate().pattern(), "/a//b\\\\c/*/");
    EXPECT_FALSE(path.isContainsRegex());
    EXPECT_FALSE(path.regex().has_value());

    const QMSearchPath regex("regex:a*b");
    EXPECT_TRUE(regex.isContainsRegex());
    EXPECT_TRUE(regex.containsWildcard());
    ASSERT_TRUE(regex.regex().has_value());
    EXPECT_EQ(regex.regex()->pattern(), "a*b");
    EXPECT_FALSE(QMSearchPath("regex:[").regex().has_value());
    EXPECT_TRUE(QMSearchPath("regex:").regex().has_value());

    EXPECT_TRUE(QMSearchPath("").isEmpty());
    EXPECT_EQ(QMSearchPath("/a"), QMSearchPath("/a"));
    EXPECT_FALSE(QMSearchPath("/a") == QMSearchPath("/A"));
    EXPECT_EQ(QMSearchPath::regexFilenamePattern, "regex:");
}

// Literals build their matcher parts only when asked, and then give what a
// pattern of the same shape would.
TEST(SearchPath, LiteralPathGivesItsPartsOnDemand) {
    const QMSearchPath literal("/a//b\\c/?/");
    EXPECT_FALSE(literal.isPattern());
    EXPECT_FALSE(literal.containsWildcard());
    EXPECT_FALSE(literal.isContainsRegex());
    EXPECT_EQ(literal.pathComponents(), (std::vector<std::string>{"a", "b\\c", "?"}));
    EXPECT_EQ(literal.pathWithEscapedBackslash(), "/a//b\\\\c/?/");
    EXPECT_EQ(literal.predicate().pattern(), "/a//b\\\\c/?/");
    EXPECT_FALSE(literal.regex().has_value());
    EXPECT_TRUE(QMSearchPath("/a/*").isPattern());
    EXPECT_TRUE(QMSearchPath("regex:a").isPattern());
    EXPECT_FALSE(QMSearchPath("Regex:a").isPattern());
}

TEST(SearchPath, EqualPatternsShareOneMatcher) {
    const QMSearchPath first("/Applications/*.app");
    const QMSearchPath second(std::string("/Applications/*.app"));
    EXPECT_EQ(&first.predicate(), &second.predicate());
    const QMSearchPath firstRegex("regex:^/opt/");
    const QMSearchPath secondRegex("regex:^/opt/");
    EXPECT_EQ(&*firstRegex.regex(), &*secondRegex.regex());
    EXPECT_NE(&first.predicate(), &QMSearchPath("/Applications/*.APP").predicate());
}

// The text lives in the block the copies share, so a copy's text stays whole
// after the path it came from is gone, whatever the text holds.
TEST(SearchPath, CopyKeepsTheWholeTextAfterItsSourceIsGone) {
    const std::vector<std::string> texts = {
        "",
        "/Applications/Tool.app/Contents/MacOS/Tool",
        "/Applications/Caf\xc3\xa9.app/Contents/MacOS/Caf\xc3\xa9",
        std::string("/a\0b", 4),
        "/Applications/*.app/*",
        "regex:^/opt/.*$",
        "/" + std::string(5000, 'x'),
    };
    for (const auto& text : texts) {
        std::optional<QMSearchPath> source(std::in_place, text);
        const QMSearchPath copy(*source);
        source.reset();
        EXPECT_EQ(copy.path(), text);
        EXPECT_EQ(copy, QMSearchPath(text));
        EXPECT_EQ(copy.isMatching(text), !text.empty()) << text;
    }
}

TEST(SearchPath, MovedFromPathKeepsItsText) {
    QMSearchPath from("/a/*");
    const QMSearchPath to(std::move(from));
    EXPECT_EQ(from.path(), "/a/*");  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_TRUE(from.isMatching("/a/b"));
    EXPECT_EQ(to.path(), "/a/*");
}

TEST(SearchPath, ListMatchesWhenAnyPatternDoes) {
    const std::vector<QMSearchPath> patterns = {QMSearchPath("regex:^/opt/"), QMSearchPath("/usr/bin/*"),
                                                QMSearchPath("/etc/hosts")};
    EXPECT_TRUE(isMatching(patterns, "/usr/bin/env"));
    EXPECT_TRUE(isMatching(patterns, "/ETC/HOSTS"));
    EXPECT_TRUE(isMatching(patterns, "/opt/x"));
    EXPECT_FALSE(isMatching(patterns, "/var/x"));
    EXPECT_FALSE(isMatching(patterns, ""));
    EXPECT_FALSE(isMatching(std::vector<QMSearchPath>{}, "/usr/bin/env"));
}

// Expressions that backtrack for minutes on a short path (61 s and 268 s
// measured) are cut off and count as no match, so the launch they judge is
// answered in time and the next pattern of a list is still tried.
TEST(SearchPath, BacktrackingExpressionRunsOutOfTimeInsteadOfHoldingTheDecision) {
    const test::RecordingSystemLog log;
    const std::vector<MatchCase> cases = {
        {"regex:(a+)+$", std::string(30, 'a') + "b", false},
        {"regex:a*a*a*a*a*a*c", std::string(100, 'a'), false},
        // Given a second of work this would find its "z".
        {"regex:(a+)+$|z", "/" + std::string(22, 'a') + "b/z", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMSearchPath(c.pattern).isMatching(c.path), c.matches) << c.pattern;
    }
    const std::vector<QMSearchPath> patterns = {QMSearchPath("regex:(a+)+$"), QMSearchPath("*b")};
    EXPECT_TRUE(isMatching(patterns, std::string(30, 'a') + "b"));
    const auto line = [](const std::string& expression) {
        return "Regular expression \"" + expression + "\" ran out of time and counts as no match";
    };
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line("(a+)+$"), line("a*a*a*a*a*a*c"), line("(a+)+$|z"),
                                                     line("(a+)+$")}));
}

TEST(SearchPath, OnePatternMatchesFromManyThreads) {
    const QMSearchPath regex("regex:^/opt/[a-z]+/tool$");
    const QMSearchPath wildcard("/Applications/*/Contents/MacOS/*");
    const QMSearchPath literal("/usr/bin/tool");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const bool even = (i + t) % 2 == 0;
                if (regex.isMatching(even ? "/opt/abc/tool" : "/opt/ABC/tool") != even) ++wrong;
                if (wildcard.isMatching(even ? "/Applications/Ä.app/Contents/MacOS/Ä" : "/Applications/x") !=
                    even)
                    ++wrong;
                // The literal's parts are built by whichever thread asks first.
                if (literal.pathComponents().size() != 3 || literal.isMatching("/USR/bin/tool") != true)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Each thread's pattern is often the last holder of the shared form, so its
// release races with another thread finding the form in the table.
TEST(SearchPath, SharedPatternsComeAndGoFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const QMSearchPath pattern("/churn/*/tool");
                QMSearchPath copy = pattern;
                copy = QMSearchPath("/churn/literal");
                if (!pattern.isMatching("/churn/x/tool") || !copy.isMatching("/CHURN/literal")) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(QMSearchPath("/churn/*/tool").isMatching("/churn/y/tool"));
}

TEST(PolicyUtils, SplitsAtCRLFOnly) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(QMPolicyUtils::parseFilesystemPolicyStringArray("a\r\n\r\nb\r\n"), (Lines{"a", "b"}));
    EXPECT_EQ(QMPolicyUtils::parseFilesystemPolicyStringArray("a\nb\rc"), (Lines{"a\nb\rc"}));
    EXPECT_EQ(QMPolicyUtils::parseFilesystemPolicyStringArray(" "), (Lines{" "}));
    EXPECT_EQ(QMPolicyUtils::parseFilesystemPolicyStringArray(""), Lines{});
    EXPECT_EQ(QMPolicyUtils::parseFilesystemPolicyStringArray("\r\n \r\n\r"), (Lines{" ", "\r"}));
    EXPECT_EQ(QMPolicyUtils::parseStoragePolicyPaths("~/Desktop/*\r\n/Volumes/*\r\n~\r\n/a/~b"),
              (Lines{"/Users/*/Desktop/*", "/Volumes/*", "/Users/*", "/a/~b"}));
}

TEST(OptionalValue, HoldsZeroOrOneElement) {
    QMOptionalValue<QMSearchPath> value(std::nullopt);
    EXPECT_FALSE(value.wrappedValue().has_value());
    EXPECT_TRUE(value.container.empty());
    value.setWrappedValue(QMSearchPath("/a/*"));
    ASSERT_TRUE(value.wrappedValue().has_value());
    EXPECT_EQ(value.wrappedValue()->path(), "/a/*");
    EXPECT_EQ(value.container.size(), 1u);
    value.setWrappedValue(std::nullopt);
    EXPECT_TRUE(value.container.empty());
}

}  // namespace
}  // namespace qm
