#include "platform/network-extension/NSURL.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(NSURL, HostIsTheAuthorityWithoutUserAndPort) {
    const struct {
        const char* url;
        std::optional<std::string> host;
    } cases[] = {
        {"https://example.com/path?q#f", "example.com"},
        {"https://user:secret@example.com:8443/", "example.com"},
        {"http://[2001:db8::1]:80/x", "2001:db8::1"},
        {"http://10.0.0.1", "10.0.0.1"},
        {"mailto:someone@example.com", std::nullopt},
        {"file:///etc/hosts", std::nullopt},
        {"no scheme at all", std::nullopt},
        {"1http://example.com/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(NSURL(c.url).host(), c.host) << c.url;
}

}  // namespace
}  // namespace qm
