/*
 * Checks how OSHelper turns raw machine facts into the texts, numbers and lists it hands out,
 * using a source whose answers each test sets by hand. The fixture installs that source for the
 * length of one test and keeps a pointer to it, so a field changed in mid-test shows up at the
 * next call. The architecture type is the exception: it is kept per source, which is why its tests
 * either install a fresh source or check that the old answer stays. The last test turns to the
 * host source itself and feeds it a made-up password database.
 */
#include "shared/foundation/OSHelper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMSystemInfoSource.h"

namespace qm {
namespace {

// Every fact as a test sets it; nothing comes from this machine.
struct FakeSystemInfoSource : QMSystemInfoSource {
    // In the optional fields an absent value stands for a query that failed, which is different
    // from a query that succeeded with an empty text or list.
    std::optional<std::string> local;
    std::optional<std::string> host;
    std::string processHost;
    QMOperatingSystemVersion version;
    // The transparent comparison lets sysctlValue look up a string_view without first building a
    // string from it.
    std::map<std::string, std::string, std::less<>> sysctls;
    std::uint64_t memory = 0;
    std::int64_t processors = 0;
    std::optional<std::string> machineField;
    std::optional<std::vector<QMInterfaceAddress>> interfaces;
    std::optional<std::vector<std::uint32_t>> userIds;
    // A uid listed in userIds but absent here plays a user without a home folder.
    std::map<std::uint32_t, std::string> homes;

    std::optional<std::string> localHostName() const override { return local; }
    std::optional<std::string> hostName() const override { return host; }
    std::string processHostName() const override { return processHost; }
    QMOperatingSystemVersion operatingSystemVersion() const override { return version; }
    std::optional<std::string> sysctlValue(std::string_view name) const override {
        const auto found = sysctls.find(name);
        if (found == sysctls.end()) return std::nullopt;
        return found->second;
    }
    std::uint64_t physicalMemory() const override { return memory; }
    std::int64_t processorCount() const override { return processors; }
    std::optional<std::string> machine() const override { return machineField; }
    std::optional<std::vector<QMInterfaceAddress>> interfaceAddresses() const override { return interfaces; }
    std::optional<std::vector<std::uint32_t>> localUserIds() const override { return userIds; }
    std::optional<std::string> homeDirectory(std::uint32_t uid) const override {
        const auto found = homes.find(uid);
        if (found == homes.end()) return std::nullopt;
        return found->second;
    }
};

class OSHelperTest : public ::testing::Test {
  protected:
    // Must be declared before the scoped object, since members are built in this order and the
    // installer needs the pointer. On the way out the order is reversed, so the previous source is
    // back before the fixture lets go of this one.
    std::shared_ptr<FakeSystemInfoSource> source = std::make_shared<FakeSystemInfoSource>();
    ScopedSystemInfoSource scoped{source};
};

// Builds an interface record whose address sits at the start of a zeroed sockaddr_storage, where a
// reader finds the family first and then picks the matching layout. The bytes are copied rather
// than written through a cast pointer, which would break the aliasing rules.
QMInterfaceAddress ipv4(const char* name, unsigned int flags, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    sockaddr_storage storage{};
    std::memcpy(&storage, &in, sizeof in);
    return {name, flags, storage};
}

// The IPv6 counterpart, used to show that such an address is left out of the IPv4 list.
QMInterfaceAddress ipv6(const char* name, unsigned int flags, const char* address) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6.sin6_addr);
    sockaddr_storage storage{};
    std::memcpy(&storage, &in6, sizeof in6);
    return {name, flags, storage};
}

// An empty name counts as missing, so the next source is asked. The last two sources lose the last
// ".local" in any letter case, wherever it stands: "my.localhost" becomes "myhost" and
// "process.local.lan" becomes "process.lan".
TEST_F(OSHelperTest, HostNamePrefersLocalHostNameThenGethostnameThenProcessInformation) {
    struct Case {
        std::optional<std::string> local;
        std::optional<std::string> host;
        std::string processHost;
        std::string expected;
    };
    const Case cases[] = {
        {"office-mac", "other.local", "third", "office-mac"},
        {"office-mac.local", std::nullopt, "", "office-mac.local"},  // the local host name is taken unchanged
        {std::nullopt, "Office-Mac.LOCAL", "third", "Office-Mac"},
        {"", "Office-Mac.LOCAL", "third", "Office-Mac"},
        {std::nullopt, "my.localhost", "third", "myhost"},
        {std::nullopt, "a.local.b.local", "", "a.local.b"},  // only the last one goes
        {std::nullopt, "build-server", "", "build-server"},
        {std::nullopt, ".local", "", ""},
        {std::nullopt, "", "Process-Host.Local", "Process-Host"},
        {std::nullopt, std::nullopt, "process.local.lan", "process.lan"},
        {std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        // All three are set on each round, so no name from the previous case is left to answer in
        // place of a missing one.
        source->local = c.local;
        source->host = c.host;
        source->processHost = c.processHost;
        EXPECT_EQ(OSHelper::getComputerHostname(), c.expected)
            << c.local.value_or("(none)") << " / " << c.host.value_or("(none)") << " / " << c.processHost;
    }
}

TEST_F(OSHelperTest, RamIsWholeGibibytesRoundedDown) {
    // The pairs sit on both sides of a step: 17,179,869,184 / 1,073,741,824 is exactly 16, and one
    // byte less gives 15.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {17'179'869'184ull, "16 GB"}, {17'179'869'183ull, "15 GB"}, {0, "0 GB"},
        {1'073'741'823ull, "0 GB"},   {1'073'741'824ull, "1 GB"},   {68'719'476'736ull, "64 GB"},
    };
    for (const auto& [bytes, expected] : cases) {
        source->memory = bytes;
        EXPECT_EQ(OSHelper::getRam(), expected) << bytes;
    }
}

TEST_F(OSHelperTest, OSVersionJoinsTheVersionAndTheBuild) {
    source->version = {14, 2, 1};
    source->sysctls["kern.osversion"] = "23C71";
    EXPECT_EQ(OSHelper::getOSVersion(), "macOS 14.2.1 (23C71)");
    EXPECT_EQ(OSHelper::getOSBuildVersion(), "23C71");

    // Without a build number the version text keeps its brackets, now empty, instead of dropping
    // them.
    source->sysctls.erase("kern.osversion");
    EXPECT_EQ(OSHelper::getOSVersion(), "macOS 14.2.1 ()");
    EXPECT_EQ(OSHelper::getOSBuildVersion(), "");
}

// A value has to fit its buffer together with a closing zero, and one that doesn't gives an empty
// text, not a shortened one. The build number has 16 bytes, so 15 characters pass and 16 fail; for
// the CPU name 127 pass and 128 fail.
TEST_F(OSHelperTest, SysctlTextsFitTheirBufferEndAtZeroAndReplaceBadBytes) {
    struct Case {
        const char* name;
        std::string value;
        std::string expected;
        // A pointer to the getter under test, so that one loop can run cases for several getters.
        std::string (*read)();
    };
    // The explicit length 13 keeps the part behind the zero in the value; built from the bare
    // literal, the string would already end at "Intel". The byte FF is not valid UTF-8 and comes
    // back as the replacement character EF BF BD, while the valid pair C3 A9 stays.
    const Case cases[] = {
        {"kern.osversion", "123456789012345", "123456789012345",
         &OSHelper::getOSBuildVersion},                                            // 15 + zero = 16
        {"kern.osversion", "1234567890123456", "", &OSHelper::getOSBuildVersion},  // needs 17 bytes
        {"machdep.cpu.brand_string", "Apple M2", "Apple M2", &OSHelper::getCPUName},
        {"machdep.cpu.brand_string", std::string("Intel\0garbage", 13), "Intel", &OSHelper::getCPUName},
        {"machdep.cpu.brand_string", "Caf\xC3\xA9 \xFF CPU", "Caf\xC3\xA9 \xEF\xBF\xBD CPU",
         &OSHelper::getCPUName},
        {"machdep.cpu.brand_string", std::string(127, 'x'), std::string(127, 'x'), &OSHelper::getCPUName},
        {"machdep.cpu.brand_string", std::string(128, 'x'), "", &OSHelper::getCPUName},
        {"hw.model", "MacBookPro18,3", "MacBookPro18,3", &OSHelper::getModelIdentifier},
    };
    for (const auto& c : cases) {
        source->sysctls.clear();
        source->sysctls[c.name] = c.value;
        EXPECT_EQ(c.read(), c.expected) << c.name << " " << c.value;
    }
    // With no value set at all, the getters answer with an empty text.
    source->sysctls.clear();
    EXPECT_EQ(OSHelper::getCPUName(), "");
    EXPECT_EQ(OSHelper::getModelIdentifier(), "");
}

// The text keeps the letter case of the machine field and ends at its first zero, while the type
// ignores case but needs the whole name: "arm64e" is unknown. Unlike the sysctl texts, a field
// with a bad byte is dropped whole.
TEST_F(OSHelperTest, ArchitectureAndArchTypeFromTheMachineField) {
    struct Case {
        std::optional<std::string> machine;
        std::string architecture;
        ArchType archType;
    };
    const Case cases[] = {
        {std::string("arm64\0\0\0", 8), "arm64", ArchType::arm64},
        {"ARM64", "ARM64", ArchType::arm64},
        {"x86_64", "x86_64", ArchType::x86_64},
        {"X86_64", "X86_64", ArchType::x86_64},
        {"i386", "i386", ArchType::unknown},
        {"arm64e", "arm64e", ArchType::unknown},
        {"arm\xFF", "", ArchType::unknown},  // not valid UTF-8
        {std::nullopt, "", ArchType::unknown},
    };
    for (const auto& c : cases) {
        // The type is worked out once per source, so reusing the fixture's source would repeat the
        // first case's answer. The inner installer goes at the end of each round and puts the
        // fixture's source back.
        auto fresh = std::make_shared<FakeSystemInfoSource>();
        fresh->machineField = c.machine;
        ScopedSystemInfoSource scopedFresh(fresh);
        EXPECT_EQ(OSHelper::getArchitecture(), c.architecture);
        EXPECT_EQ(OSHelper::computerArchType(), c.archType) << c.architecture;
    }
}

TEST_F(OSHelperTest, ArchTypeIsWorkedOutOnce) {
    source->machineField = "arm64";
    EXPECT_EQ(OSHelper::computerArchType(), ArchType::arm64);
    // The same source object stays installed, so this change must not reach the type already
    // worked out.
    source->machineField = "x86_64";
    EXPECT_EQ(OSHelper::computerArchType(), ArchType::arm64);
    EXPECT_EQ(OSHelper::getArchitecture(), "x86_64");  // the text itself is read each time
}

TEST_F(OSHelperTest, IPAddressesOfRunningInterfacesOtherThanLoopback) {
    constexpr unsigned int upRunning = IFF_UP | IFF_RUNNING;

    source->interfaces = std::vector<QMInterfaceAddress>{ipv4("lo", upRunning | IFF_LOOPBACK, "127.0.0.1")};
    EXPECT_TRUE(OSHelper::getIPAddresses().empty());

    // An interface can be up and running and still carry no address; it has to be skipped without
    // ending the list.
    QMInterfaceAddress noAddress{"en9", upRunning, std::nullopt};
    source->interfaces = std::vector<QMInterfaceAddress>{
        ipv4("lo", upRunning | IFF_LOOPBACK, "127.0.0.1"),
        ipv4("en0", upRunning | IFF_BROADCAST | IFF_MULTICAST, "192.0.2.10"),
        ipv6("en0", upRunning, "2001:db8::1"),
        ipv4("en1", IFF_UP, "192.0.2.20"),       // not running
        ipv4("en2", IFF_RUNNING, "192.0.2.30"),  // not up
        noAddress,
        ipv4("en3", upRunning, "198.51.100.7"),
        ipv4("en3", upRunning, "198.51.100.8"),
        ipv4("en4", upRunning, "192.0.2.10"),  // the same address again is kept
    };
    // Both flags are needed, so en1 and en2 drop out, as do the IPv6 entry and en9. What remains
    // keeps the list's order, with two addresses for en3 and the repeated one for en4.
    EXPECT_EQ(OSHelper::getIPAddresses(),
              (std::vector<std::string>{"192.0.2.10", "198.51.100.7", "198.51.100.8", "192.0.2.10"}));

    // A failed query gives an empty list, the same answer as a machine with nothing but a
    // loopback.
    source->interfaces.reset();
    EXPECT_TRUE(OSHelper::getIPAddresses().empty());
}

TEST_F(OSHelperTest, HomeDownloadsAndDesktopFoldersOfLocalUsers) {
    // The ids are out of numeric order on purpose: the folders must follow this order, and 1002
    // must vanish without leaving an empty path.
    source->userIds = std::vector<std::uint32_t>{1001, 1000, 1002};
    source->homes = {{1000, "/home/ann"}, {1001, "/home/bob"}};  // 1002 has no password entry
    EXPECT_EQ(OSHelper::getUsersHomeDirs(), (std::vector<std::string>{"/home/bob", "/home/ann"}));
    EXPECT_EQ(OSHelper::getDownloadsFoldersForUsers(),
              (std::vector<std::string>{"/home/bob/Downloads", "/home/ann/Downloads"}));
    EXPECT_EQ(OSHelper::getDesktopFoldersForUsers(),
              (std::vector<std::string>{"/home/bob/Desktop", "/home/ann/Desktop"}));

    source->userIds.reset();  // the query failed
    EXPECT_TRUE(OSHelper::getUsersHomeDirs().empty());
    EXPECT_TRUE(OSHelper::getDownloadsFoldersForUsers().empty());
}

TEST_F(OSHelperTest, ProcessorCountComesFromTheSource) {
    // The count is passed on unchanged.
    source->processors = 12;
    EXPECT_EQ(OSHelper::getProcessorCount(), 12);
}

// The host source lists as local users only the accounts in the regular
// range, in the database's order, with their home folders.
TEST(HostSystemInfoSource, LocalUsersAreTheRegularAccountsOfThePasswordDatabase) {
    // The uids lie close to the edges of the regular range: 999 is out and 1000 is in, while 0 and
    // 65534 are out as well.
    struct FakePasswords : QMPasswordDatabase {
        std::vector<QMPasswordEntry> entries{{0, "root", "/root"},
                                             {1001, "bob", "/home/bob"},
                                             {65534, "nobody", "/nonexistent"},
                                             {1000, "ann", "/home/ann"},
                                             {999, "service", "/var/lib/service"}};
        std::vector<QMPasswordEntry> allEntries() const override { return entries; }
        std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
            for (const auto& entry : entries)
                if (entry.uid == uid) return entry;
            return std::nullopt;
        }
    };
    const auto host = makeHostSystemInfoSource(std::make_shared<FakePasswords>());
    // The ids come back as 1001, 1000: filtered, but not sorted.
    EXPECT_EQ(host->localUserIds(), (std::vector<std::uint32_t>{1001, 1000}));
    EXPECT_EQ(host->homeDirectory(1000), "/home/ann");
    // A uid without an entry gives no value rather than an empty path.
    EXPECT_EQ(host->homeDirectory(4242), std::nullopt);
}

}  // namespace
}  // namespace qm
