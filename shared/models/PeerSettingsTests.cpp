/*
 * Checks that two small settings records survive a trip through JSON and that a record with a
 * missing, null or wrongly typed key is refused as a whole instead of being filled with defaults.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/ApplicationSettings.h"
#include "shared/models/UIAgentSettings.h"

namespace qm {
namespace {

TEST(PeerSettings, BothKeysRoundTripInOrder) {
    const auto ui =
        decodeWithFullErrorDescription<UIAgentSettings>(R"({"updateHash":"H","requestEmail":"a@b"})");
    EXPECT_EQ(ui, (UIAgentSettings{"a@b", "H"}));
    // The input had updateHash first, so this shows that the output order is fixed by the record
    // and not taken from the input.
    EXPECT_EQ(ui.toJSON().dump(), R"({"requestEmail":"a@b","updateHash":"H"})");

    const auto app = decodeWithFullErrorDescription<ApplicationSettings>(
        R"({"lastKnownUIAgentVersion":"2.1","lastKnownUIAgentBuild":"77"})");
    EXPECT_EQ(app, (ApplicationSettings{"2.1", "77"}));
    EXPECT_EQ(app.toJSON().dump(), R"({"lastKnownUIAgentVersion":"2.1","lastKnownUIAgentBuild":"77"})");
}

TEST(PeerSettings, AMissingNullOrNonTextKeyFailsTheWholeRecord) {
    // In order: a missing key, a null, a number, and a list where an object belongs.
    for (const char* body : {R"({"requestEmail":"a@b"})", R"({"requestEmail":"a@b","updateHash":null})",
                             R"({"requestEmail":"a@b","updateHash":3})", "[]"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(decodeWithFullErrorDescription<UIAgentSettings>(body), JSONDecoderError);
    }
    EXPECT_THROW(decodeWithFullErrorDescription<ApplicationSettings>(R"({"lastKnownUIAgentVersion":"2.1"})"),
                 JSONDecoderError);
}

}  // namespace
}  // namespace qm
