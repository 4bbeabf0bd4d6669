/*
 * Checks peerIsAgent() against a table of identities, each row varying the user, the path or the
 * file protection. One loop builds an identity from each row and compares the answer with the
 * expected one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/base/InstalledPaths.h"
#include "shared/ipc/AgentRecognition.h"

namespace qm {
namespace {

struct RecognitionCase {
    const char* name;
    uid_t uid;
    // An empty optional stands for a peer whose executable could not be read.
    std::optional<std::string> executable;
    bool rootOnly;
    bool isAgent;
};

TEST(AgentRecognitionTest, OnlyRootRunningTheAgentsRootOnlyExecutableIsTheAgent) {
    // Rows built on this path differ from the accepted first row in one respect, so a refusal
    // points to that one condition.
    const std::string agent(installed::agentExecutable);
    const RecognitionCase cases[] = {
        {"the installed agent", 0, agent, true, true},
        {"another bundle folder of the same extension", 0,
         "/Library/SystemExtensions/1F2E/com.quillmark.app.agent.systemextension/Contents/MacOS/"
         "com.quillmark.app.agent",
         true, true},
        {"a user running a copy of the agent", 501, agent, true, false},
        {"the agent's file writable by someone else", 0, agent, false, false},
        {"no executable read", 0, std::nullopt, true, false},
        {"a longer name", 0, agent + ".helper", true, false},
        {"a name that only ends like the identifier", 0,
         "/Library/SystemExtensions/x/Contents/MacOS/evil-com.quillmark.app.agent", true, false},
        {"another case", 0, "/Library/SystemExtensions/x/Contents/MacOS/COM.quillmark.app.agent", true,
         false},
        {"outside the system extensions folder", 0, "/usr/local/bin/com.quillmark.app.agent", true, false},
        {"a folder that only begins like it", 0, "/Library/SystemExtensionsX/com.quillmark.app.agent", true,
         false},
        {"the folder itself named like the agent", 0, "/Library/SystemExtensions/com.quillmark.app.agent",
         true, true},
        {"the application", 0, std::string(installed::applicationExecutable), true, false},
    };
    for (const auto& c : cases) {
        PeerIdentity identity;
        identity.pid = 42;
        identity.uid = c.uid;
        identity.executablePath = c.executable;
        identity.executableIsRootOnly = c.rootOnly;
        // The same in every row, so the refused rows also show that claiming the agent's
        // identifier gains a peer nothing.
        identity.bundleIdentifier = "com.quillmark.app.agent";
        // EXPECT_EQ lets the loop go on after a mismatch, and the row's name tells which case
        // failed.
        EXPECT_EQ(peerIsAgent(identity), c.isAgent) << c.name;
    }
}

}  // namespace
}  // namespace qm
