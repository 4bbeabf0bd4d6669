// The filter's record as the service writes it and as everyone reads it
// back: a record is kept only when it can be read again, and a record that
// cannot be read is never taken for no configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/network-extension/NEConfigurationService.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/network-extension/testing/AllowingFilterProvider.h"
#include "platform/network-extension/testing/SocketFlowBuilder.h"
#include "platform/root/SystemPath.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::ne {
namespace filter_record_bound_tests {

namespace fs = std::filesystem;
using Record = NEFilterManager::Record;

constexpr uid_t kConsoleUid = 4242;
const XPCPeerCredentials kRootPeer{10, 0, 0, 1000};
const XPCPeerCredentials kConsolePeer{20, kConsoleUid, kConsoleUid, 2000};

Record enabledWith(std::string description) {
    return {NEFilterProviderConfiguration{true, false}, std::move(description), true};
}
const Record kEnabled = enabledWith("Quillmark");
const Record kDisabled{NEFilterProviderConfiguration{true, false}, "Quillmark", false};

void writeRecordFile(const std::string& bytes) {
    const fs::path path = systemPath(NEFilterManager::recordPath);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class FilterRecordBoundTest : public ::testing::Test {
  protected:
    qm::test::TemporarySystemRoot root;
    std::vector<std::string> lines;
    ConfigurationService service{{[](uid_t uid) { return uid == kConsoleUid; },
                                  [](const ProcessIdentity&) { return false; },
                                  [this](const std::string& line) { lines.push_back(line); }}};
};

// The console user saved an enabled record whose description of 15,000 "&"
// took 75,397 bytes as stored, more than any reader takes: the record then
// read as none, the filter stopped, and his save of a disabled record passed
// the rule that only root turns the filter off.
TEST_F(FilterRecordBoundTest, ARecordTooLargeToReadBackIsRefusedAndTheStoredOneStays) {
    ASSERT_EQ(service.save(kRootPeer, kEnabled), std::nullopt);
    const struct Case {
        const char* name;
        std::string description;
        bool kept;
    } cases[] = {
        {"plain text well under the bound", std::string(15'000, 'a'), true},
        {"escapes that grow it past the bound", std::string(15'000, '&'), false},
        {"escapes of another kind", std::string(20'000, '<'), false},
    };
    for (const auto& c : cases) {
        lines.clear();
        const auto error = service.save(kConsolePeer, enabledWith(c.description));
        EXPECT_EQ(!error, c.kept) << c.name;
        if (c.kept) {
            EXPECT_EQ(NEFilterManager::storedRecord(), enabledWith(c.description)) << c.name;
            EXPECT_LE(fs::file_size(systemPath(NEFilterManager::recordPath)),
                      NEFilterManager::kMaximumRecordBytes);
            continue;
        }
        EXPECT_NE(error->localizedDescription.find("too large"), std::string::npos) << c.name;
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("Did not save for uid 4242"), std::string::npos) << lines[0];
        // Whatever was kept before is still there and readable.
        const auto stored = NEFilterManager::readStoredRecord();
        EXPECT_FALSE(stored.unreadable) << c.name;
        ASSERT_TRUE(stored.record) << c.name;
        EXPECT_TRUE(stored.record->isEnabled) << c.name;
    }
}

// A record on disk that cannot be read (damaged, too large, not a record) is
// not "nothing saved": loading says so, and a disabled save by anyone who
// may not turn the filter off is refused; turning it on, or root, replaces it.
TEST_F(FilterRecordBoundTest, AnUnreadableRecordIsNoConfigurationToTurnOffPast) {
    const struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"larger than the bound",
         "<plist><dict>" + std::string(NEFilterManager::kMaximumRecordBytes, ' ') + "</dict></plist>"},
        {"not a property list", "garbage"},
        {"a list without its switch", "<plist><dict><key>x</key><true/></dict></plist>"},
        {"a list of another kind", "<plist><array/></plist>"},
    };
    for (const auto& c : cases) {
        writeRecordFile(c.bytes);
        EXPECT_TRUE(NEFilterManager::readStoredRecord().unreadable) << c.name;
        const auto loaded = service.load(kConsolePeer);
        EXPECT_TRUE(loaded.error) << c.name;
        EXPECT_FALSE(loaded.record) << c.name;
        EXPECT_TRUE(service.save(kConsolePeer, kDisabled)) << c.name;
        EXPECT_TRUE(service.remove(kConsolePeer)) << c.name;
        EXPECT_TRUE(NEFilterManager::readStoredRecord().unreadable) << c.name << ": left as it was";

        EXPECT_EQ(service.save(kConsolePeer, kEnabled), std::nullopt) << c.name;
        EXPECT_EQ(NEFilterManager::storedRecord(), kEnabled) << c.name;
        writeRecordFile(c.bytes);
        EXPECT_EQ(service.save(kRootPeer, kDisabled), std::nullopt) << c.name;
        EXPECT_EQ(NEFilterManager::storedRecord(), kDisabled) << c.name;
    }
    // No record at all is still nothing saved.
    ASSERT_EQ(NEFilterManager::removeStoredRecord(), std::nullopt);
    const auto stored = NEFilterManager::readStoredRecord();
    EXPECT_FALSE(stored.unreadable);
    EXPECT_FALSE(stored.record);
    EXPECT_EQ(service.load(kConsolePeer).error, std::nullopt);
}

class FollowedFacilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        facility.registerFilterDataProvider([this] {
            ++made;
            return std::make_shared<test::AllowingFilterProvider>();
        });
        facility.followFilterConfiguration(std::chrono::seconds(1));
    }
    // One look of the follower; the provider starts and stops at once, so
    // the journal counts them by the end of the look.
    void look(std::size_t starts, std::size_t stops) {
        clock->advance(std::chrono::seconds(1));
        ASSERT_TRUE(facility.waitForConfigurationLooks(++looks));
        EXPECT_EQ(facility.startCompletions().size(), starts) << "look " << looks;
        EXPECT_EQ(facility.stopCompletions(), stops) << "look " << looks;
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Facility facility{clock};
    std::atomic<int> made{0};
    std::size_t looks = 0;
};

// Root disabled the filter and enabled it again: the stand-in had started
// and stopped its provider once for good, so the filter never ran again.
TEST_F(FollowedFacilityTest, AFilterDisabledThenEnabledAgainStartsAgainWithANewProvider) {
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(NEFilterManager::writeStoredRecord(kEnabled), std::nullopt);
        look(round, round - 1);
        ASSERT_EQ(NEFilterManager::writeStoredRecord(kDisabled), std::nullopt);
        look(round, round);
    }
    EXPECT_EQ(made.load(), 2) << "a provider is started once and stopped once";
    EXPECT_EQ(facility.deliver(test::SocketFlowBuilder().build()), NEFilterNewFlowVerdict::allowVerdict());
}

// A record that cannot be read stopped the filter as if it had been removed.
TEST_F(FollowedFacilityTest, AnUnreadableRecordLeavesTheFilterAsItWas) {
    ASSERT_EQ(NEFilterManager::writeStoredRecord(kEnabled), std::nullopt);
    look(1, 0);
    writeRecordFile("<plist><dict>" + std::string(NEFilterManager::kMaximumRecordBytes, ' ') +
                    "</dict></plist>");
    for (int looks = 0; looks < 3; ++looks) look(1, 0);
    ASSERT_EQ(NEFilterManager::writeStoredRecord(kDisabled), std::nullopt);
    look(1, 1);
    writeRecordFile("garbage");
    for (int looks = 0; looks < 3; ++looks) look(1, 1);
    EXPECT_EQ(made.load(), 1);
}

}  // namespace filter_record_bound_tests
}  // namespace qm::ne
