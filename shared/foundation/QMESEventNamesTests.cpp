/*
 * Checks both directions of the event codes: into text through name, and to and from JSON through
 * the encoder and decoder. The cases cover named codes, gaps between them and the edges of the
 * unsigned 32-bit range.
 */
#include "shared/foundation/QMESEventNames.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONEncoding.h"

namespace qm {
namespace {

TEST(ESEventNames, NamesKnownCodesAndDescribesUnknownOnes) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "AUTH_EXEC"},
        {9, "NOTIFY_EXEC"},
        {43, "NOTIFY_LOOKUP"},
        {77, "AUTH_UIPC_BIND"},
        {110, "NOTIFY_COPYFILE"},
        {146, "LAST"},
        {111, "Failed to get name for event: 111"},
        {145, "Failed to get name for event: 145"},
        {4294967295u, "Failed to get name for event: 4294967295"},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(name(static_cast<es_event_type_t>(code)), expected) << code;
}

TEST(ESEventNames, EveryNamedCodeHasItsConstantName) {
    EXPECT_EQ(name(ES_EVENT_TYPE_AUTH_FILE_PROVIDER_MATERIALIZE), "AUTH_FILE_PROVIDER_MATERIALIZE");
    // Codes 0 to 110 run without a gap; an unnamed one is recognised by the opening word of the
    // fallback text, so this check depends on that wording.
    for (uint32_t code = 0; code <= 110; ++code) {
        EXPECT_FALSE(name(static_cast<es_event_type_t>(code)).starts_with("Failed")) << code;
    }
}

TEST(ESEventNames, JSONFormIsTheUnsignedCode) {
    EXPECT_EQ(encodeJSON(ES_EVENT_TYPE_NOTIFY_EXEC).dump(), "9");
    EXPECT_EQ(decodeWithFullErrorDescription<es_event_type_t>("200"), static_cast<es_event_type_t>(200));
    EXPECT_EQ(decodeWithFullErrorDescription<es_event_type_t>("4294967295"),
              static_cast<es_event_type_t>(4294967295u));
    EXPECT_EQ(decodeWithFullErrorDescription<std::vector<es_event_type_t>>("[0,9]"),
              (std::vector<es_event_type_t>{ES_EVENT_TYPE_AUTH_EXEC, ES_EVENT_TYPE_NOTIFY_EXEC}));
    // In turn a string, a negative number, one past the largest 32-bit value, null and a fraction:
    // each must throw rather than be converted or wrapped.
    for (const char* bad : {"\"9\"", "-1", "4294967296", "null", "1.5"}) {
        EXPECT_THROW((void)decodeWithFullErrorDescription<es_event_type_t>(bad), JSONDecoderError) << bad;
    }
}

}  // namespace
}  // namespace qm
