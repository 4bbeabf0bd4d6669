/*
 * Looks up chosen event codes with eventKind and compares each row found, field by field, with
 * values written out by hand.
 */
#include "platform/endpoint-security/QMESEventType.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm::es {
namespace {

TEST(ESEventKinds, RowOfEachCode) {
    struct Case {
        uint32_t code;
        std::optional<std::string_view> name;  // none: no row
        bool hasConstant;
        int64_t pair;
    };
    // Row 146 is the table's last, so 147 is the first code without one; 110 and 111 lie either
    // side of a change from named to unnamed constants.
    const Case cases[] = {
        {0, "AUTH_EXEC", true, ES_EVENT_TYPE_NOTIFY_EXEC},
        {9, "NOTIFY_EXEC", true, ES_EVENT_TYPE_AUTH_EXEC},
        {24, "NOTIFY_IOKIT_OPEN", true, ES_EVENT_TYPE_AUTH_IOKIT_OPEN},
        {43, "NOTIFY_LOOKUP", true, kUnpaired},
        {62, "NOTIFY_FCNTL", true, ES_EVENT_TYPE_AUTH_FCNTL},
        {110, "NOTIFY_COPYFILE", true, ES_EVENT_TYPE_AUTH_COPYFILE},
        {111, "NOTIFY_AUTHENTICATION", false, kUnpaired},
        {145, "NOTIFY_XPC_CONNECT", false, kUnpaired},
        {146, "LAST", true, kUnpaired},
        {147, std::nullopt, false, kUnpaired},
        {4294967295u, std::nullopt, false, kUnpaired},
    };
    for (const auto& c : cases) {
        // The enum's underlying type is fixed, so even 147, which has no enumerator, casts to a
        // valid value.
        const EventKind* kind = eventKind(static_cast<es_event_type_t>(c.code));
        // For these cases hasConstant and pair are fillers that nothing compares.
        if (!c.name) {
            EXPECT_EQ(kind, nullptr) << c.code;
            continue;
        }
        // ASSERT rather than EXPECT, as the checks below dereference kind.
        ASSERT_NE(kind, nullptr) << c.code;
        EXPECT_EQ(kind->code, c.code);
        EXPECT_EQ(kind->name, *c.name);
        EXPECT_EQ(kind->hasConstant, c.hasConstant) << c.code;
        EXPECT_EQ(kind->pair, c.pair) << c.code;
    }
}

}  // namespace
}  // namespace qm::es
