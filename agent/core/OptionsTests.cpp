/*
 * Builds Options from lists of names and checks the flags they turn on, the message logged for an
 * unknown name, and the description text. A table row gets its own recording logger, so it is
 * judged by its own messages alone.
 */
#include "agent/core/Options.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

TEST(Options, ParsesNamesIgnoringCase) {
    struct Case {
        std::vector<std::string> names;
        bool debug;
        bool allowSilentUninstall;
        std::vector<std::string> logged;
    };
    // Case is ignored, but spaces and spelling count: " Debug" is not recognised, and its message
    // shows two spaces, one from the message text and one from the name.
    const Case cases[] = {
        {{}, false, false, {}},
        {{"DEBUG"}, true, false, {}},
        {{"allowsilentuninstall", "Debug", "Turbo"}, true, true, {"Options: Unsupported option type Turbo"}},
        {{" Debug"}, false, false, {"Options: Unsupported option type  Debug"}},
        {{"debug", "DeBuG"}, true, false, {}},
        {{"AllowSilentUninstal"}, false, false, {"Options: Unsupported option type AllowSilentUninstal"}},
    };
    for (const auto& c : cases) {
        auto logger = std::make_shared<test::RecordingLogger>();
        const Logger::Scoped scoped(logger);
        const Options options(c.names);
        EXPECT_EQ(options.debug, c.debug) << testing::PrintToString(c.names);
        EXPECT_EQ(options.allowSilentUninstall, c.allowSilentUninstall) << testing::PrintToString(c.names);
        // Comparing the whole list also fails a row whose recognised or repeated names log
        // anything at debug level.
        EXPECT_EQ(logger->messages("debug"), c.logged);
    }
}

TEST(Options, Description) {
    EXPECT_EQ(Options().description(), "Options(debug: false, allowSilentUninstall: false)");
    EXPECT_EQ(Options({"Debug", "AllowSilentUninstall"}).description(),
              "Options(debug: true, allowSilentUninstall: true)");
}

}  // namespace
}  // namespace qm
