/*
 * Runs UpdateOffer against a local HTTPS test server and checks both the outcome and the requests
 * that reached the server. The fixture starts the server and then installs settings pointing at
 * it, which stay in force for the whole test. Each check scripts an answer, asks for the offer as
 * text and then reads the recorded requests.
 */
#include "agent/sync/UpdateOffer.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/sync/UpdateManifest.h"
#include "shared/server/QMServerSettings.h"
#include "tests/server/TestServerProcess.h"

namespace qm {
namespace {

// The update server's answer for this computer and update path, and what
// the agent makes of it: only a digest is an offer, and a path that turns
// updates off or is not there yet asks nothing.
class UpdateOfferTest : public ::testing::Test {
  protected:
    // The offered hash, or the refusal.
    std::string offerFor(const std::string& updatePath) const {
        try {
            return UpdateOffer().offeredArchiveHash("computer-1", updatePath);
        } catch (const UpdateVerificationError& error) {
            // The prefix keeps a refusal distinct from a returned hash, so one string comparison
            // covers both outcomes.
            return std::string("refused: ") + error.what();
        }
    }
    std::size_t checks() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.endpoint == "updateCheck";
        return count;
    }

    // Must stay declared before the settings: members are built in declaration order, and the
    // settings' initializer reads this server's port and CA file.
    test::TestServerProcess server{test::TestServerProcess::Options::withHttps()};
    ScopedServerSettings settings{[this] {
        QMServerSettings values = *QMServerSettings::current();
        values.updateHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        values.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(values);
    }()};
};

TEST_F(UpdateOfferTest, TheServersDigestForThePathIsTheOfferAndAnythingElseOffersNothing) {
    // 64 hex digits, the length of a SHA-256; the last case adds a newline, and those 65
    // characters must be refused, not trimmed.
    const std::string digest(64, 'c');
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const struct Case {
        std::string name;
        std::string updatePath;
        int status;  // 0: no request is made
        std::string answer;
        std::string offer;
    } cases[] = {
        {"a digest", "stable", 200, digest, digest},
        {"a digest in upper case", "beta/one", 200, upper, upper},
        {"updates turned off", "noupdate", 0, digest, "refused: updates are turned off for this computer"},
        {"no path yet", "", 0, digest, "refused: the server has named no update path yet"},
        {"an empty answer", "stable", 200, "", "refused: the server offers no update archive"},
        {"a text", "stable", 200, "no update", "refused: the server offers no update archive"},
        {"a digest and more", "stable", 200, digest + "\n", "refused: the server offers no update archive"},
    };
    for (const auto& c : cases) {
        server.reset();
        // Cases with status 0 script nothing, so their digest is never served.
        if (c.status) server.scriptAnswer("updateCheck", c.status, c.answer);
        EXPECT_EQ(offerFor(c.updatePath), c.offer) << c.name;
        const auto requests = server.requests();
        // An assertion that ends the test, because the lines below read requests[0], which an
        // empty list does not have.
        ASSERT_EQ(requests.size(), c.status ? 1u : 0u) << c.name;
        if (!c.status) continue;
        EXPECT_EQ(requests[0].endpoint, "updateCheck") << c.name;
        EXPECT_EQ(requests[0].query, "ComputerId=computer-1") << c.name;
        EXPECT_EQ(requests[0].header("UpdatePath"), c.updatePath) << c.name;
        EXPECT_EQ(requests[0].header("Filename"), "quillmark.app.zip") << c.name;
        EXPECT_EQ(requests[0].header("CPU"), "Mac") << c.name;
    }
}

TEST_F(UpdateOfferTest, AServerThatDoesNotAnswerOffersNothing) {
    // The body is a well-formed digest, so the refusal must come from the status 500, not from the
    // digest check.
    server.scriptAnswer("updateCheck", 500, std::string(64, 'c'));
    const std::string offer = offerFor("stable");
    EXPECT_TRUE(offer.starts_with("refused: the server's update offer cannot be read: ")) << offer;
    // Exactly one request means the failed check was not repeated.
    EXPECT_EQ(checks(), 1u);
}

}  // namespace
}  // namespace qm
