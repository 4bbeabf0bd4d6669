/*
 * Checks that a policy lookup compares and hashes consistently as a cache key, whether it is
 * copied from a process event, moved out of one and given back, or only viewed through a probe.
 * The table-driven tests start from one fixed key, change one thing per case and compare the
 * outcome with the expected one. Equal keys must hash alike, but unequal keys may share a hash. A
 * difference in hash is therefore asserted only for an absent against an empty drive type, and for
 * files without digests told apart by CD hash.
 */
#include "shared/policy/PolicyApplicationInfo.h"

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

// The key the table cases vary. Each call builds a fresh one, so a change made in one case cannot
// reach the next. Its `pathHash` stays unset, so hashing it takes the route that hashes the path
// itself.
PolicyApplicationInfo baseInfo() {
    PolicyApplicationInfo info;
    info.bundlePath = "/Applications/Tool.app";
    info.path = "/Applications/Tool.app/Contents/MacOS/Tool";
    info.username = "alice";
    info.launchingProcessPath = "/sbin/launchd";
    info.launchingProcessBundlePath = "";
    info.installedBy = {"/usr/sbin/installer"};
    info.fileSize = 100;
    info.driveType = "Internal";
    // Neither a CD hash nor a certificate list is given, so a case that sets a default CD hash or
    // an empty list changes which fields are present, and that alone makes the identities unequal.
    info.executableHashInfo = QMExecutableHashInfo(MD5Hash::fromHexStr(std::string(32, 'a')),
                                                   SHA256Hash::fromHexStr(std::string(64, 'b')));
    return info;
}

TEST(PolicyApplicationInfoTest, EqualityAndHashFollowTheKeyFieldsOnly) {
    // The first five cases change fields outside the key and must stay equal; the rest each change
    // one field the key compares. A new key field needs a case expecting false here, any other new
    // field one expecting true.
    const struct {
        const char* name;
        std::function<void(PolicyApplicationInfo&)> change;
        bool equal;
    } cases[] = {
        {"bundle path", [](auto& i) { i.bundlePath = "/Other.app"; }, true},
        {"launching bundle path", [](auto& i) { i.launchingProcessBundlePath = "/Finder.app"; }, true},
        {"installers", [](auto& i) { i.installedBy.clear(); }, true},
        {"size", [](auto& i) { i.fileSize = 7; }, true},
        {"network flag", [](auto& i) { i.isNetwork = true; }, true},
        {"path", [](auto& i) { i.path = "/bin/ls"; }, false},
        {"user", [](auto& i) { i.username = "bob"; }, false},
        {"launching path", [](auto& i) { i.launchingProcessPath = "/bin/zsh"; }, false},
        {"drive type absent", [](auto& i) { i.driveType.reset(); }, false},
        {"drive type other", [](auto& i) { i.driveType = "USB"; }, false},
        {"identity absent", [](auto& i) { i.executableHashInfo.reset(); }, false},
        {"identity other", [](auto& i) { i.executableHashInfo->md5Hash = MD5Hash(); }, false},
        {"identity's CD hash", [](auto& i) { i.executableHashInfo->cdhash = CDHash(); }, false},
        {"identity's certificates",
         [](auto& i) { i.executableHashInfo->certificatesData = std::vector<QMCertificateData>{}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyApplicationInfo changed = baseInfo();
        c.change(changed);
        EXPECT_EQ(changed == baseInfo(), c.equal);
        // Hashes are compared for equal keys only, because unequal ones can collide by design.
        // With a SHA-256 present, the identity's hash reads neither MD5, CD hash nor certificates,
        // so the cases changing those give unequal keys with the same hash.
        if (c.equal) {
            EXPECT_EQ(changed.hashValue(), baseInfo().hashValue());
        }
        // A lookup that carries its path's hash, taken once for every cache
        // asked, hashes as one that takes it itself, and equals it.
        PolicyApplicationInfo hashed = changed;
        // With `pathHash` set, `hashValue` goes through `keyHash`; without it, through
        // `recordHash` over the field list. The two must fold the same fields in the same order,
        // or one key would have two hashes.
        hashed.pathHash = std::hash<std::string>{}(hashed.path);
        EXPECT_EQ(hashed.hashValue(), changed.hashValue());
        // One side carries a path hash and the other does not. They are still equal because
        // `pathHash` is not in the list of compared fields.
        EXPECT_TRUE(hashed == changed);
    }
}

// An absent drive type hashes as the marker 0 alone, an empty one as the marker 1 followed by the
// empty text. Without the marker the two could hash alike although they are unequal.
TEST(PolicyApplicationInfoTest, AbsentDriveTypeDiffersFromEmptyInEqualityAndHash) {
    PolicyApplicationInfo absent = baseInfo();
    absent.driveType.reset();
    PolicyApplicationInfo empty = baseInfo();
    empty.driveType = "";
    EXPECT_NE(absent, empty);
    EXPECT_NE(absent.hashValue(), empty.hashValue());
}

// A file the agent cannot read (a user's mount that refuses other users)
// has no digests: every program launched from one path then differs only by
// the CD hash the kernel reports. Its keys must not all share one bucket.
TEST(PolicyApplicationInfoTest, UnreadableFilesWithoutDigestsHashApartByCDHash) {
    std::set<size_t> hashes;
    for (const char digit : std::string("0123456789ABCDEF")) {
        PolicyApplicationInfo info = baseInfo();
        // With no SHA-256 the identity's hash falls back to MD5 and CD hash. The MD5 is the same
        // default value each time, so the CD hash is the only input that varies.
        info.executableHashInfo =
            QMExecutableHashInfo(MD5Hash(), std::nullopt, CDHash::fromHexStr(std::string(40, digit)));
        hashes.insert(info.hashValue());
    }
    // Sixteen digits give sixteen CD hashes, and each must yield its own hash. If the CD hash were
    // left out of the fallback, the set would hold a single value.
    EXPECT_EQ(hashes.size(), 16u);
}

// A record lends its fields to one lookup and takes them back: the lookup is
// the one `of` makes, and the record afterwards equals itself before,
// whether its optional texts are present, empty or absent.
TEST(PolicyApplicationInfoTest, ALentLookupEqualsACopiedOneAndGivesEveryFieldBack) {
    const QMExecutableHashInfo identity(MD5Hash::fromHexStr(std::string(32, 'a')),
                                        SHA256Hash::fromHexStr(std::string(64, 'b')));
    // The drive type is moved out and back as an optional, so the loop checks that present, empty
    // and absent each survive the round trip without turning into one another.
    for (const std::optional<std::string>& driveType :
         {std::optional<std::string>("Internal"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        SCOPED_TRACE(driveType.value_or("none"));
        const QMProcessEvent original(
            "maintenance", "12", "Tool", true, QMPolicyActionId::deny, QMEventActionType::execute, "Block",
            "/Applications/Tool.app", "/Applications/Tool.app/Contents/MacOS/Tool-with-a-long-name",
            "/Applications/Launcher.app/Contents/MacOS/Launcher", "/Applications/Launcher.app",
            "alice-with-long-name", QMEncryptionStatus::encrypted, QMElevationStatus::doNotElevate,
            {"tool", "--flag"}, 7, 100, "2026-01-01 00:00:00", "serial", driveType, true, false,
            QMExecutableHashInfo(), {"/usr/sbin/installer", "/usr/bin/other-installer-with-long-path"});
        // The copy does the lending, while `original` stays whole as the reference for both the
        // copied lookup and the final comparison.
        QMProcessEvent record = original;
        PolicyApplicationInfo lent = PolicyApplicationInfo::lentBy(record, identity);
        // Built from `original` because `record` has had its fields moved out by now and must not
        // be read until `giveBack`.
        const PolicyApplicationInfo copied = PolicyApplicationInfo::of(original, identity);
        EXPECT_EQ(lent, copied);
        EXPECT_EQ(lent.hashValue(), copied.hashValue());
        // Equality looks at the key fields only; the description also covers the bundle path and
        // file size, which `lentBy` has to carry over too.
        EXPECT_EQ(lent.description(), copied.description());
        // Moves the texts, installers and drive type back, so `lent` must not be used as a lookup
        // afterwards. File size and network flag were copied when lending and need no return.
        lent.giveBack(record);
        EXPECT_EQ(record, original);
        EXPECT_EQ(record.toJSON(), original.toJSON());
    }
}

// A probe views a record and an identity where they are: it must find the
// very key `lentBy` would make of them, and no key that differs from that one
// in a field the key compares.
TEST(PolicyApplicationInfoTest, AProbeEqualsAndHashesAsTheKeyItsRecordWouldMake) {
    // Takes as parameters the four key fields that come from an event and fixes the others, so two
    // records made here differ only in what a case names.
    const auto recordWith = [](std::string path, std::string user, std::string launching,
                               std::optional<std::string> driveType) {
        return QMProcessEvent("maintenance", "12", "Tool", true, QMPolicyActionId::deny,
                              QMEventActionType::execute, "Block", "/Applications/Tool.app", std::move(path),
                              std::move(launching), "/Applications/Launcher.app", std::move(user),
                              QMEncryptionStatus::encrypted, QMElevationStatus::doNotElevate, {"tool"}, 7,
                              100, "2026-01-01 00:00:00", "serial", std::move(driveType), true, false,
                              QMExecutableHashInfo(), {"/usr/sbin/installer"});
    };
    const QMProcessEvent record =
        recordWith("/Applications/Tool.app/Contents/MacOS/Tool", "alice", "/sbin/launchd", "Internal");
    const QMExecutableHashInfo identity(MD5Hash::fromHexStr(std::string(32, 'a')),
                                        SHA256Hash::fromHexStr(std::string(64, 'b')),
                                        CDHash::fromHexStr(std::string(40, 'c')));
    const auto keyOf = [](const QMProcessEvent& event, const QMExecutableHashInfo& id) {
        // `lentBy` empties the event it is given, so a local copy lends and the caller's record
        // stays usable for the probe.
        QMProcessEvent lender = event;
        PolicyApplicationInfo key = PolicyApplicationInfo::lentBy(lender, id);
        // Taken from the key's own path after the move, since the lender no longer holds that
        // text.
        key.pathHash = std::hash<std::string>{}(key.path);
        return key;
    };
    // The events are held by value because a probe only views their texts. The identity cases
    // cover both ways to differ: a default MD5 is still present and fails on its value, while a
    // reset MD5 fails on presence before any digest is compared.
    const struct {
        const char* name;
        QMProcessEvent event;
        std::function<void(QMExecutableHashInfo&)> change;
        bool equal;
    } cases[] = {
        {"same record and identity", record, [](auto&) {}, true},
        {"other bundle, size, installers",
         [&] {
             QMProcessEvent other = record;
             other.setBundlePath("/Other.app");
             other.setFileSize(7);
             other.setInstalledBy({});
             return other;
         }(),
         [](auto&) {}, true},
        {"path", recordWith("/bin/ls", "alice", "/sbin/launchd", "Internal"), [](auto&) {}, false},
        {"user", recordWith(record.path(), "bob", "/sbin/launchd", "Internal"), [](auto&) {}, false},
        {"launching path", recordWith(record.path(), "alice", "/bin/zsh", "Internal"), [](auto&) {}, false},
        {"drive type absent", recordWith(record.path(), "alice", "/sbin/launchd", std::nullopt), [](auto&) {},
         false},
        {"drive type empty", recordWith(record.path(), "alice", "/sbin/launchd", ""), [](auto&) {}, false},
        {"identity's MD5", record, [](auto& i) { i.md5Hash = MD5Hash(); }, false},
        {"identity's CD hash only", record, [](auto& i) { i.cdhash.reset(); }, false},
        {"identity's SHA-256 absent", record, [](auto& i) { i.sha256Hash.reset(); }, false},
        {"identity's certificates", record,
         [](auto& i) { i.certificatesData = std::vector<QMCertificateData>{}; }, false},
        {"identity's MD5 absent", record, [](auto& i) { i.md5Hash.reset(); }, false},
        {"identity's product hash present", record, [](auto& i) { i.qmHash = QMStringHash(); }, false},
    };
    const PolicyApplicationInfo stored = keyOf(record, identity);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMExecutableHashInfo probed = identity;
        c.change(probed);
        const PolicyApplicationInfo::Probe probe{c.event, probed, std::hash<std::string>{}(c.event.path())};
        const PolicyApplicationInfo key = keyOf(c.event, probed);
        // The probe stands for its own key exactly.
        EXPECT_TRUE(key == probe);
        EXPECT_EQ(probe.hashValue(), key.hashValue());
        // The probe and `key` both hash through `keyHash`, so their agreement alone would miss a
        // drift from the field list. Dropping `pathHash` sends this third hash through
        // `recordHash` instead.
        EXPECT_EQ(probe.hashValue(), [&] {
            PolicyApplicationInfo unhashed = key;
            unhashed.pathHash.reset();
            return unhashed.hashValue();
        }());
        // And finds a stored key just when that key equals its own.
        EXPECT_EQ(stored == probe, c.equal);
        // Ties the hand-written comparison for probes to the equality built from the field list,
        // so a field added to only one of them can show up here.
        EXPECT_EQ(stored == probe, stored == key);
    }
}

// A stored key with certificates is found by a probe just when the
// certificates are equal as the identity compares them: by subject, ignoring
// case, in order.
TEST(PolicyApplicationInfoTest, AProbeComparesCertificatesAsTheIdentityDoes) {
    const QMProcessEvent record("maintenance", "12", "Tool", true, QMPolicyActionId::deny,
                                QMEventActionType::execute, "Block", "/Applications/Tool.app",
                                "/Applications/Tool.app/Contents/MacOS/Tool", "/sbin/launchd",
                                "/Applications/Launcher.app", "alice", QMEncryptionStatus::encrypted,
                                QMElevationStatus::doNotElevate, {"tool"}, 7, 100, "2026-01-01 00:00:00",
                                "serial", "Internal", true, false, QMExecutableHashInfo(), {});
    // The list is present even when there are no subjects, so the case without any compares one
    // certificate with an empty list, not with a missing one.
    const auto identityWith = [](std::vector<std::string> subjects) {
        std::vector<QMCertificateData> certificates;
        for (std::string& subject : subjects)
            certificates.emplace_back(SHA256Hash(), std::move(subject), true);
        return QMExecutableHashInfo(
            MD5Hash::fromHexStr(std::string(32, 'a')), SHA256Hash::fromHexStr(std::string(64, 'b')),
            CDHash::fromHexStr(std::string(40, 'c')), std::nullopt, std::move(certificates));
    };
    QMProcessEvent lender = record;
    PolicyApplicationInfo stored = PolicyApplicationInfo::lentBy(lender, identityWith({"Developer ID: A"}));
    stored.pathHash = std::hash<std::string>{}(stored.path);
    const struct {
        const char* name;
        std::vector<std::string> subjects;
        bool equal;
    } cases[] = {
        {"same subject", {"Developer ID: A"}, true},
        {"same subject in other case", {"developer id: a"}, true},
        {"other subject", {"Developer ID: B"}, false},
        {"one more", {"Developer ID: A", "Root"}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QMExecutableHashInfo probed = identityWith(c.subjects);
        // The stored key was made from a copy of this same record, so its path hash is valid for
        // the probe as well.
        const PolicyApplicationInfo::Probe probe{record, probed, *stored.pathHash};
        EXPECT_EQ(stored == probe, c.equal);
        // Path, user, launching path and drive type match in each case, which leaves the identity
        // to decide. The result must therefore be the one the identity's own equality gives.
        EXPECT_EQ(stored == probe, *stored.executableHashInfo == probed);
    }
}

// Keys that read alike are equal keys but for a certificate list absent in
// one and empty in the other, as a key and as a probe; they hash alike.
TEST(PolicyApplicationInfoTest, KeysReadAlikeWhenEqualOrDifferingOnlyInAnAbsentOrEmptyCertificateList) {
    using List = std::optional<std::vector<QMCertificateData>>;
    const List empty = std::vector<QMCertificateData>{};
    const List signedBy = std::vector{QMCertificateData(SHA256Hash(), "Developer ID: A", true)};
    // `stored` is the certificate list of the first key; `change` is then applied to a copy of
    // that key, so the difference under test is the only one between the two.
    const struct {
        const char* name;
        List stored;
        std::function<void(PolicyApplicationInfo&)> change;
        bool alike;
    } cases[] = {
        {"equal", std::nullopt, [](auto&) {}, true},
        {"absent against empty", std::nullopt,
         [&](auto& i) { i.executableHashInfo->certificatesData = empty; }, true},
        {"empty against absent", empty, [](auto& i) { i.executableHashInfo->certificatesData.reset(); },
         true},
        {"absent against a certificate", std::nullopt,
         [&](auto& i) { i.executableHashInfo->certificatesData = signedBy; }, false},
        {"a certificate against absent", signedBy,
         [](auto& i) { i.executableHashInfo->certificatesData.reset(); }, false},
        {"other user", std::nullopt, [](auto& i) { i.username = "bob"; }, false},
        {"other digest", std::nullopt, [](auto& i) { i.executableHashInfo->md5Hash = MD5Hash(); }, false},
        {"no identity", std::nullopt, [](auto& i) { i.executableHashInfo.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyApplicationInfo stored = baseInfo();
        stored.executableHashInfo->certificatesData = c.stored;
        PolicyApplicationInfo other = stored;
        c.change(other);
        EXPECT_EQ(stored.readsAlike(other), c.alike);
        // Asked both ways round, since either key may be the one already in the cache and the
        // absent list may be on either side.
        EXPECT_EQ(other.readsAlike(stored), c.alike);
        if (c.alike) {
            // A cache finds an entry by hash before comparing it, so keys that read alike must
            // hash alike. They do because certificates do not enter the identity's hash.
            EXPECT_EQ(stored.hashValue(), other.hashValue());
        }
        // A probe refers to an identity and cannot stand for a key without one; that case ends
        // with the comparisons above.
        if (!other.executableHashInfo) continue;
        // A probe of the other key's fields reads as that key does.
        const QMProcessEvent record("", "", "", false, QMPolicyActionId::permit, QMEventActionType::execute,
                                    "", "", other.path, other.launchingProcessPath, "", other.username,
                                    QMEncryptionStatus::notEncrypted, QMElevationStatus::doNotElevate, {}, 1,
                                    100, "", std::nullopt, other.driveType, false, false,
                                    QMExecutableHashInfo(), {});
        const PolicyApplicationInfo::Probe probe{record, *other.executableHashInfo,
                                                 std::hash<std::string>{}(other.path)};
        EXPECT_EQ(stored.readsAlike(probe), c.alike);
        if (c.alike) {
            EXPECT_EQ(probe.hashValue(), stored.hashValue());
        }
    }
}

// The whole text is compared, so a change in wording, order or punctuation fails here. With the
// identity reset, the line must end in "none" rather than read an absent value.
TEST(PolicyApplicationInfoTest, DescriptionNamesTheLookupFields) {
    PolicyApplicationInfo info = baseInfo();
    info.executableHashInfo.reset();
    EXPECT_EQ(
        info.description(),
        "path: /Applications/Tool.app/Contents/MacOS/Tool, bundle: /Applications/Tool.app, username: alice, "
        "launching process path: /sbin/launchd, fileSize: 100 executable info: none");
}

}  // namespace
}  // namespace qm
