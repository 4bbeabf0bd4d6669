/*
 * Checks the action code mappings in both directions. The first test holds each event action type
 * against its number, its text case and the text's raw value; the second pairs the policy actions
 * and checks that a text code is the id written in decimal. Since the tables spell the values out,
 * a renumbered or renamed case fails here even when both directions still agree with each other.
 */
#include <gtest/gtest.h>

#include "shared/server/QMNetworkUtils.h"

namespace qm {
namespace {

TEST(NetworkUtilsTest, ActionTypesMapBothWays) {
    struct Case {
        QMEventActionType type;
        std::int64_t code;
        QMEventActionTypeStr text;
        std::string_view wire;
    };
    // The numbers have gaps: 10 and 12 have no row, so a code can't be worked out from its
    // position in the table.
    const Case cases[] = {
        {QMEventActionType::none, 0, QMEventActionTypeStr::none, "none"},
        {QMEventActionType::baseline, 1, QMEventActionTypeStr::baseline, "baseline"},
        {QMEventActionType::configuration, 2, QMEventActionTypeStr::configuration, "configuration"},
        {QMEventActionType::delete_, 3, QMEventActionTypeStr::deleteFile, "delete"},
        {QMEventActionType::elevate, 4, QMEventActionTypeStr::elevation, "elevate"},
        {QMEventActionType::execute, 5, QMEventActionTypeStr::execute, "execute"},
        {QMEventActionType::install, 6, QMEventActionTypeStr::installFile, "install"},
        {QMEventActionType::move, 7, QMEventActionTypeStr::moveFile, "move"},
        {QMEventActionType::network, 8, QMEventActionTypeStr::network, "network"},
        {QMEventActionType::newProcess, 9, QMEventActionTypeStr::newProcess, "newprocess"},
        {QMEventActionType::read, 11, QMEventActionTypeStr::readFile, "read"},
        {QMEventActionType::uninstall, 13, QMEventActionTypeStr::uninstall, "uninstall"},
        {QMEventActionType::write, 14, QMEventActionTypeStr::writeFile, "write"},
        {QMEventActionType::osEventLog, 15, QMEventActionTypeStr::osEventLog, "oseventlog"},
    };
    // The raw values come first: they pin the enums themselves, while the two calls after them
    // only show that the conversions undo each other. The streamed code or text names the failing
    // row.
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.type), c.code);
        EXPECT_EQ(rawValue(c.text), c.wire);
        EXPECT_EQ(QMNetworkUtils::actionTypeToEventActionTypeStr(c.type), c.text) << c.code;
        EXPECT_EQ(QMNetworkUtils::actionTypeStrToEventActionType(c.text), c.type) << c.wire;
    }
}

TEST(NetworkUtilsTest, PolicyActionsPairTheSameCases) {
    const std::pair<QMPolicyActionId, QMPolicyActionIdStr> cases[] = {
        {QMPolicyActionId::none, QMPolicyActionIdStr::none},
        {QMPolicyActionId::permit, QMPolicyActionIdStr::permit},
        {QMPolicyActionId::deny, QMPolicyActionIdStr::deny},
        {QMPolicyActionId::denyWithRequest, QMPolicyActionIdStr::denyWithRequest},
        {QMPolicyActionId::installMode, QMPolicyActionIdStr::installMode},
        {QMPolicyActionId::missingCoreFiles, QMPolicyActionIdStr::missingCoreFiles},
        {QMPolicyActionId::pinFolded, QMPolicyActionIdStr::pinFolded},
    };
    for (const auto& [id, text] : cases) {
        EXPECT_EQ(QMNetworkUtils::actionIdToStr(id), text);
        EXPECT_EQ(QMNetworkUtils::strToActionId(text), id);
        // This is the rule actionIdToStr and strToActionId both rest on; a text case that isn't
        // its id in decimal would come out as none.
        EXPECT_EQ(std::to_string(rawValue(id)), rawValue(text));
    }
}

}  // namespace
}  // namespace qm
