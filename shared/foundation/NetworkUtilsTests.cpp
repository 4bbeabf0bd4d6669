/*
 * Checks the reverse lookup against an in-memory resolver, so no network is touched. The fake
 * hands out addresses whose length is just a tag, finds names by that tag, and records the tags it
 * was asked about, which lets the test check the order of lookups and where they stop.
 */
#include "shared/foundation/NetworkUtils.h"

#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

// Addresses are told apart by their length field alone; names by that too.
struct FakeResolver : QMHostNameResolver {
    std::map<std::string, std::vector<socklen_t>> hosts;
    std::map<socklen_t, std::string> names;
    // Mutable because nameOf is const in the interface yet has to record its calls.
    mutable std::vector<socklen_t> asked;

    std::optional<std::vector<QMResolvedAddress>> addressesOf(const std::string& host) const override {
        const auto found = hosts.find(host);
        if (found == hosts.end()) return std::nullopt;
        std::vector<QMResolvedAddress> addresses;
        for (const socklen_t tag : found->second) addresses.push_back({{}, tag});
        return addresses;
    }
    std::optional<std::string> nameOf(const QMResolvedAddress& address) const override {
        asked.push_back(address.length);
        const auto found = names.find(address.length);
        if (found == names.end()) return std::nullopt;
        return found->second;
    }
};

TEST(NetworkUtils, ReverseLookupGivesTheFirstAddressThatHasAName) {
    FakeResolver resolver;
    resolver.hosts = {{"192.0.2.1", {1, 2, 3}}, {"198.51.100.1", {4}}, {"empty", {}}};
    resolver.names = {{2, "second.example"}, {3, "third.example"}};

    EXPECT_EQ(NetworkUtils::getHostnameReverseDNS("192.0.2.1", resolver), "second.example");
    // Tag 1 has no name and tag 2 has one, so tag 3 is never asked. The check stands before the
    // next lookup, which would append 4.
    EXPECT_EQ(resolver.asked, (std::vector<socklen_t>{1, 2}));
    // The three ways to get nothing: addresses without names, an empty address list, and a failed
    // resolution.
    EXPECT_EQ(NetworkUtils::getHostnameReverseDNS("198.51.100.1", resolver), std::nullopt);
    EXPECT_EQ(NetworkUtils::getHostnameReverseDNS("empty", resolver), std::nullopt);
    EXPECT_EQ(NetworkUtils::getHostnameReverseDNS("unresolvable", resolver), std::nullopt);
}

}  // namespace
}  // namespace qm
