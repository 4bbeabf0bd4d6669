#include "shared/disk/DisksManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk/DiskFacility.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

DiskUUID uuid(uint8_t last) {
    DiskUUID value{};
    value[15] = last;
    return value;
}

// A removable volume with an identifier, a device kind and the registry
// properties given (on the media object's parent, as for a stick).
DiskVolume removable(const std::string& name, uint8_t id, std::string protocol = "USB",
                     DiskDictionary properties = {}) {
    DiskVolume volume;
    volume.path = "/Volumes/" + name;
    volume.description[std::string(kDADiskDescriptionVolumeUUIDKey)] = {uuid(id)};
    volume.description[std::string(kDADiskDescriptionDeviceProtocolKey)] = {std::move(protocol)};
    volume.registry = {{}, std::move(properties)};
    return volume;
}

DiskVolume share(const std::string& name) {
    DiskVolume volume;
    volume.path = "/Volumes/" + name;
    volume.description[std::string(kDADiskDescriptionVolumeNetworkKey)] = {true};
    volume.description[std::string(kDADiskDescriptionVolumeKindKey)] = {std::string("smbfs")};
    return volume;
}

std::vector<std::string> paths(const std::vector<DiskInfo>& disks) {
    std::vector<std::string> result;
    for (const auto& disk : disks) result.push_back(disk.volumePath);
    return result;
}

class DisksManagerTest : public ::testing::Test {
  public:
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<DiskFacility> facility = DiskFacility::startupVolumeOnly();
    ScopedDiskFacility scopedFacility{facility};

    // A started tracker; the facility's callbacks still queued run first.
    std::shared_ptr<DisksManager> started() {
        auto manager = std::make_shared<DisksManager>();
        manager->start();
        return manager;
    }
    void settle() {
        while (facility->pendingCallbacks() != 0) drainMainQueue();
    }
};

TEST_F(DisksManagerTest, PathsFindTheirVolumeByMountPointAndTheSkippedVolumesSayNothing) {
    facility->mount(removable("USB", 1));
    facility->mount(removable("RecoveryDisk", 2));
    const auto manager = started();
    struct Case {
        const char* path;
        std::optional<std::string> volume;
    };
    const std::vector<Case> cases{
        {"/Volumes/Recovery/anything", std::nullopt},
        {"/Volumes/.timemachine/x", std::nullopt},
        {"/Volumes/Recovery", std::nullopt},
        {"/Volumes/RecoveryDisk/x", "/Volumes/RecoveryDisk"},
        {"/Users/a", "/"},
        {"/Volumes", "/"},
        {"/Volumes/USB", "/Volumes/USB"},
        {"/Volumes/USB/a/b", "/Volumes/USB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = manager->getDiskInfo(c.path);
        ASSERT_EQ(found.has_value(), c.volume.has_value());
        if (found) {
            EXPECT_EQ(found->volumePath, *c.volume);
        }
    }
    EXPECT_TRUE(logger->messages("warning").empty());

    EXPECT_FALSE(manager->getDiskInfo("/Volumes/Gone/x"));
    EXPECT_EQ(logger->messages("warning"),
              std::vector<std::string>{"DisksManager: Cannot find disk info for file path: /Volumes/Gone/x"});
}

TEST_F(DisksManagerTest, OnlyPathsInsideATrackedVolumeUnderVolumesAreOnAMountedVolume) {
    facility->mount(removable("USB", 1));
    const auto manager = started();
    const std::vector<std::pair<const char*, bool>> cases{
        {"/Volumes/USB", false}, {"/Volumes/USB/a", true}, {"/Volumes/Other/a", false}, {"/Users/a", false}};
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(manager->isPathOnMountedVolume(path), expected) << path;
}

TEST_F(DisksManagerTest, StartUpReadTakesEveryVolumeButNotificationsSkipSystemAndLocalVolumesWithoutUUID) {
    DiskVolume localWithoutUUID;
    localWithoutUUID.path = "/Volumes/Scratch";
    DiskVolume hidden = removable("Hidden", 9);
    hidden.hidden = true;
    facility->mount(localWithoutUUID);
    facility->mount(hidden);
    const auto manager = started();
    EXPECT_EQ(paths(manager->disksInfo()), (std::vector<std::string>{"/", "/Volumes/Scratch"}));

    DiskVolume system = removable("x", 3);
    system.path = "/System/Volumes/Data";
    DiskVolume otherLocal;
    otherLocal.path = "/Volumes/Other";
    facility->mount(system);
    facility->mount(otherLocal);
    facility->mount(share("Share"));
    facility->mount(removable("USB", 1));
    settle();
    EXPECT_EQ(paths(manager->disksInfo()),
              (std::vector<std::string>{"/", "/Volumes/Scratch", "/Volumes/Share", "/Volumes/USB"}));

    facility->unmount("/Volumes/USB");
    settle();
    EXPECT_EQ(paths(manager->disksInfo()),
              (std::vector<std::string>{"/", "/Volumes/Scratch", "/Volumes/Share"}));
}

TEST_F(DisksManagerTest, ARenamedVolumeReplacesItsRecordByUUIDAndOneWithoutUUIDOnlyByPath) {
    facility->mount(removable("USB", 1));
    const auto manager = started();
    facility->rename("/Volumes/USB", "Photos");
    settle();
    EXPECT_EQ(paths(manager->disksInfo()), (std::vector<std::string>{"/", "/Volumes/Photos"}));
    EXPECT_EQ(logger->messages("debug").back(),
              "DisksManager: updating disk info: Volume: path /Volumes/Photos, identifier, "
              "00000000-0000-0000-0000-000000000001, kind nil, serial number nil, device protocol USB, is "
              "network disk false, is encrypted false, network filesystem name nil");

    // Another stick at the same path is another volume.
    facility->mount(removable("Photos", 2));
    settle();
    EXPECT_EQ(paths(manager->disksInfo()),
              (std::vector<std::string>{"/", "/Volumes/Photos", "/Volumes/Photos"}));

    // Shares have no identifier: the path decides.
    facility->mount(share("Share"));
    settle();
    facility->rename("/Volumes/Share", "Other");
    settle();
    EXPECT_EQ(paths(manager->disksInfo()),
              (std::vector<std::string>{"/", "/Volumes/Photos", "/Volumes/Photos", "/Volumes/Share",
                                        "/Volumes/Other"}));
}

TEST_F(DisksManagerTest, SerialNumbersAreSearchedByKeyOrderThroughTheParents) {
    struct Case {
        const char* name;
        DiskDictionary properties;
        std::optional<std::string> serial;
    };
    const std::vector<Case> cases{
        {"number as lower-case hex", {{"USB Serial Number", {int64_t{4660}}}}, "0x1234"},
        {"text wins by key order",
         {{"USBSerialNumber", {std::string("late")}}, {"Serial Number", {std::string("AB12")}}},
         "AB12"},
        {"a Boolean moves on to the next key",
         {{"USB Serial Number", {true}}, {"kUSBSerialNumberString", {std::string("S3")}}},
         "S3"},
        {"card characteristics read in their own order, other keys left out",
         {{"Card Characteristics",
           {DiskDictionary{{"Manufacturer", {std::string("M")}},
                           {"Serial Number", {int64_t{255}}},
                           {"USB Serial Number", {std::string("later")}}}}}},
         "0xff"},
        {"card characteristics without a serial key",
         {{"Card Characteristics", {DiskDictionary{{"x", {int64_t{1}}}}}}},
         std::nullopt},
        {"no key", {{"Vendor", {std::string("v")}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facility->mount(removable("USB", 1, "USB", c.properties));
        const auto disk = DADiskCreateFromVolumePath(DASessionCreate(), "/Volumes/USB");
        const auto info = makeDiskInfo(disk);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->serialNumber, c.serial);
    }
}

TEST_F(DisksManagerTest, DeviceKindIsUSBOrSDXCOrTheProtocolAsReported) {
    struct Case {
        const char* protocol;
        std::optional<std::string> devicePath;
        std::optional<std::string> kind;
    };
    const std::vector<Case> cases{
        {"USB", std::nullopt, "USB"},
        {"Secure Digital", std::nullopt, "Secure Digital"},
        {"Secure Digital", "IODeviceTree:/card", "SDXC"},
        {"PCI", "IOService:/x/AppleSDXCBlockStorageDevice", "SDXC"},
        {"SATA", "IOService:/x/disk", "SATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        DiskVolume volume = removable("Card", 1, c.protocol);
        if (c.devicePath) volume.description[std::string(kDADiskDescriptionDevicePathKey)] = {*c.devicePath};
        facility->mount(volume);
        const auto info = makeDiskInfo(DADiskCreateFromVolumePath(DASessionCreate(), "/Volumes/Card"));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->deviceProtocol, c.kind);
    }
}

TEST_F(DisksManagerTest, AShareIsNamedByItsRemountingAddressElseByKindAndDecodedMountSource) {
    struct Case {
        const char* name;
        std::optional<DiskURL> remounting;
        std::string mountSource;
        bool failsStatistics;
        std::optional<NetworkDiskInfo> expected;
    };
    const std::vector<Case> cases{
        {"remounting address", DiskURL{"smb", "server", "/share"}, "//u@other/x", false,
         NetworkDiskInfo{"smb", "server"}},
        {"address without host", DiskURL{"smb", "", "/share"}, "//guest@nas._smb._tcp.local/My%20Files",
         false, NetworkDiskInfo{"smbfs", "//guest@nas._smb._tcp.local/My Files"}},
        {"mount source", std::nullopt, "//u@host/a%C3%A9", false, NetworkDiskInfo{"smbfs", "//u@host/aé"}},
        {"malformed escape", std::nullopt, "//u@host/a%G1", false, std::nullopt},
        {"escape cut short", std::nullopt, "//u@host/a%4", false, std::nullopt},
        {"escape to invalid UTF-8", std::nullopt, "//u@host/a%FF", false, std::nullopt},
        {"invalid UTF-8 source", std::nullopt, "//u@host/\xC3", false, std::nullopt},
        {"a source filling the whole field", std::nullopt, std::string(1024, 'a'), false,
         NetworkDiskInfo{"smbfs", std::string(1024, 'a')}},
        {"statistics fail", std::nullopt, "//u@host/a", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskVolume volume = share("Share");
        volume.remountingURL = c.remounting;
        volume.mountSource = c.mountSource;
        volume.failsStatistics = c.failsStatistics;
        facility->mount(volume);
        const auto info = makeDiskInfo(DADiskCreateFromVolumePath(DASessionCreate(), "/Volumes/Share"));
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->isNetwork);
        EXPECT_EQ(info->networkDiskInfo, c.expected);
    }
}

TEST_F(DisksManagerTest, UnreadableVolumesAreLeftOutWithTheirLines) {
    facility->mount(removable("USB", 1));
    facility->mount(removable("Bad", 2));
    facility->setFailsDescription("/Volumes/Bad", true);
    const auto manager = started();
    EXPECT_EQ(paths(manager->disksInfo()), (std::vector<std::string>{"/", "/Volumes/USB"}));
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"DisksManager: Cannot get disk description"});

    facility->unmount("/Volumes/Bad");
    DiskVolume failing = removable("Other", 3);
    failing.failsDescription = true;
    facility->mount(failing);
    settle();
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{"DisksManager: Cannot get disk description",
                                        "DisksManager: Cannot get disk description",
                                        "DisksManager: Cannot get disk description for disappeared disk",
                                        "DisksManager: Cannot get disk description",
                                        "DisksManager: Cannot get disk description for appeared disk"}));

    facility->setFailsMountedVolumes(true);
    manager->updateDisks();
    EXPECT_EQ(logger->messages("error").back(), "DisksManager: Cannot get mounted volumes");
}

TEST_F(DisksManagerTest, AFailingSessionThrowsAfterItsLineAndLeavesTheListEmpty) {
    facility->setFailsSession(true);
    DisksManager manager;
    try {
        manager.start();
        FAIL() << "start succeeded";
    } catch (const DiskInfoError& error) {
        EXPECT_EQ(error.kind(), DiskInfoError::Case::sessionError);
        EXPECT_STREQ(error.what(), "DisksManager: Cannot create disk session");
    }
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"DisksManager: Cannot create disk session"});
    EXPECT_TRUE(manager.disksInfo().empty());
    EXPECT_FALSE(manager.getDiskInfo("/Users/a"));
}

TEST_F(DisksManagerTest, ADroppedTrackerIsNeverCalledForVolumesAnnouncedBeforeItWent) {
    auto first = started();
    facility->mount(removable("USB", 1));
    first.reset();
    const auto second = started();
    facility->mount(removable("Other", 2));
    settle();
    EXPECT_EQ(paths(second->disksInfo()), (std::vector<std::string>{"/", "/Volumes/USB", "/Volumes/Other"}));
}

TEST_F(DisksManagerTest, EveryChangeOfTheListIsAnnouncedToItsHandler) {
    const auto manager = started();
    int changes = 0;
    manager->setVolumesChangedHandler([&] { ++changes; });
    facility->mount(removable("USB", 1));
    settle();
    facility->rename("/Volumes/USB", "Photos");
    settle();
    facility->unmount("/Volumes/Photos");
    facility->unmount("/");
    settle();
    // Appear, path and name change, disappear; "/" has no UUID and was
    // never announced.
    EXPECT_EQ(changes, 4);
}

// Lookups run side by side on the Endpoint Security queues while the main
// run loop applies volume changes.
TEST_F(DisksManagerTest, ReadersSeeWholeRecordsWhileTheDriverChangesVolumes) {
    facility->mount(removable("USB", 1));
    const auto manager = started();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (const auto found = manager->getDiskInfo("/Volumes/USB/a"))
                    if (found->volumePath != "/Volumes/USB" || found->deviceProtocol != "USB") ++wrong;
                if (const auto found = manager->getDiskInfo("/Users/a"); !found || found->volumePath != "/")
                    ++wrong;
                manager->isPathOnMountedVolume("/Volumes/Other/a");
            }
        });
    for (int round = 0; round < 100; ++round) {
        facility->mount(removable("Other", 2));
        facility->rename("/Volumes/Other", "Third");
        facility->unmount("/Volumes/Third");
        facility->unmount("/Volumes/USB");
        facility->mount(removable("USB", 1));
        settle();
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(paths(manager->disksInfo()), (std::vector<std::string>{"/", "/Volumes/USB"}));
}

}  // namespace
}  // namespace qm
