/*
 * Checks the sorting of downloaded files and the choice of table write without any store. One list
 * with each mix of transaction and validity goes through both sorters, so their different
 * treatment of removals can be compared directly.
 */
#include "agent/application-control/PolicyManagerFileRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace PolicyManagerFileRules;

// A file with a path pattern, or with no criterion at all (marked invalid).
QMApplicationFile file(std::int64_t id, QMTransactionType type, bool invalid, std::int64_t related = 0) {
    // An empty path pattern leaves the file with no criterion, since the certificate data and the
    // other texts are empty too.
    return QMApplicationFile(id, "apps", invalid ? "" : "/Applications/Tool.app/*", "", QMCertificateData(),
                             "", "app-" + std::to_string(id), "", -1, -1, type, related);
}

// Keeps the order of the list, so comparing the ids checks the order as well.
std::vector<std::int64_t> idsOf(const std::vector<QMApplicationFile>& files) {
    std::vector<std::int64_t> ids;
    for (const auto& f : files) ids.push_back(f.applicationFileId());
    return ids;
}

// Every row of the classification table, in one answer.
std::vector<QMApplicationFile> everyKind() {
    // The removals have related ids (30 and 40) that differ from their own (3 and 4), so a test
    // can tell which of the two ends up in the key.
    return {file(1, QMTransactionType::add, false),        file(2, QMTransactionType::add, true),
            file(3, QMTransactionType::remove, false, 30), file(4, QMTransactionType::remove, true, 40),
            file(5, QMTransactionType::unknown, false),    file(6, QMTransactionType::unknown, true),
            file(7, QMTransactionType::add, false)};
}

TEST(PolicyManagerFileRules, AFullReplaceKeepsOnlyValidAdditionsInOrder) {
    // Confirms that the helper really builds a valid and an invalid file; otherwise the
    // expectations below would prove nothing.
    ASSERT_TRUE(everyKind()[1].isInvalidApplicationFile());
    ASSERT_FALSE(everyKind()[0].isInvalidApplicationFile());
    EXPECT_EQ(idsOf(filesKeptByFullReplace(everyKind())), (std::vector<std::int64_t>{1, 7}));
}

TEST(PolicyManagerFileRules, AnIncrementalUpdateIgnoresUnknownAndInvalidAdditionsButCarriesOutEveryRemoval) {
    const auto changes = incrementalChanges(everyKind());
    EXPECT_EQ(idsOf(changes.additions), (std::vector<std::int64_t>{1, 7}));
    ASSERT_EQ(changes.removals.size(), 2u);
    EXPECT_EQ(changes.removals[0].applicationId, "app-3");
    EXPECT_EQ(changes.removals[0].apiSource, "apps");
    EXPECT_EQ(changes.removals[0].applicationFileId, 30);
    EXPECT_EQ(changes.removals[1].applicationFileId, 40);
}

TEST(PolicyManagerFileRules, TheFileTableIsRewrittenWholeOnlyAboveTwoThousandRemovals) {
    struct Case {
        std::size_t removals;
        std::size_t added;
        FileTableWrite expected;
    };
    // 2000 and 2001 stand on either side of the limit, and 20000 additions without a removal show
    // that additions have no limit.
    const Case cases[] = {
        {0, 0, FileTableWrite::untouched},       {0, 20000, FileTableWrite::oneByOne},
        {1, 0, FileTableWrite::oneByOne},        {2000, 5, FileTableWrite::oneByOne},
        {2001, 0, FileTableWrite::rewriteWhole}, {5000, 5, FileTableWrite::rewriteWhole},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileTableWrite(c.removals, c.added), c.expected) << c.removals << " removals, " << c.added;
}

}  // namespace
}  // namespace qm
