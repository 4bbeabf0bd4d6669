/*
 * Exercises the staging of application updates end to end: bundles are built and signed in a
 * temporary user folder, handed to UpdateStager, and either the staged copy or the text of the
 * UpdateVerificationError is checked. Helpers change ownership, make sparse files and read the
 * process's write counter, so tests can also show how little was written before a refusal. The
 * order of preparation matters: content is written first, then signed, then given to another user,
 * and damage comes last. Most tests end by checking that the staging folder is empty, because a
 * StagedUpdate owns its folder and removes it when destroyed.
 */
#include "agent/sync/UpdateStager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/sync/UpdateManifest.h"
#include "agent/sync/testing/UpdateBundleFixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is described itself and not its target. A failed call records a
// test failure but doesn't stop the test; the caller then gets a zeroed status.
struct stat linkStatus(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// As root the bundle belongs to another user, as it does when a user's own
// program downloaded it.
void giveToUser(const fs::path& folder) {
    // Only root may give files away, so an ordinary user's run leaves the ownership as it is and
    // the tests go on with files of their own.
    if (::geteuid() != 0) return;
    // The recursive iterator below yields only what is inside the folder, so the folder itself
    // needs its own call. lchown changes a link and not its target, which may lie elsewhere. A
    // failed ASSERT returns from this helper only; the calling test continues.
    ASSERT_EQ(::lchown(folder.c_str(), 4242, 4242), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0) << entry.path();
    }
}

// Bytes this process has handed to write(2) so far, on any descriptor.
std::uint64_t bytesWritten() {
    // The counter covers the whole process and only grows, so a single reading means little.
    // Callers take one before and one after a step and compare the difference, which also includes
    // whatever else the process wrote meanwhile, such as test output.
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    // Each line is a label and a number separated by white space, so the colon stays part of the
    // label that is compared.
    while (io >> name >> value) {
        if (name == "wchar:") return value;
    }
    ADD_FAILURE() << "no wchar in /proc/self/io";
    return 0;
}

// A file of `size` bytes whose first `allocated` bytes have blocks of their
// own (unwritten), the rest none: with none, it takes no room on the disk.
void makeSparse(const fs::path& path, off_t size, off_t allocated = 0) {
    fs::create_directories(path.parent_path());
    // O_TRUNC drops the content and blocks of a file already there, so a listed item or an archive
    // can be replaced in place and still end up with only the blocks asked for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Extending with ftruncate sets the size without writing data, so preparing even a huge file
    // adds nothing to the counter that bytesWritten reads.
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    if (allocated > 0) {
        // FALLOC_FL_KEEP_SIZE reserves blocks from offset 0 and leaves the size set above
        // unchanged. With size 64 MiB and allocated 48 MiB, the file reports 64 MiB but has blocks
        // for only 48 MiB.
        EXPECT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, allocated), 0) << path;
    }
    ::close(fd);
}

// Returns the text of the refusal so that tests can compare it exactly. Only
// UpdateVerificationError counts as a refusal; another exception passes through and fails the
// test. If the bundle is staged after all, the failure is recorded, the temporary StagedUpdate is
// already gone, and an empty string is returned.
std::string refusal(const fs::path& bundle) {
    try {
        UpdateStager().stage(bundle);
    } catch (const UpdateVerificationError& error) {
        return error.what();
    }
    ADD_FAILURE() << "staged " << bundle;
    return {};
}

class UpdateStagerTest : public ::testing::Test, protected test::UpdateBundleFixture {};

// Replaces the bundle's Info.plist, which the manifest covers, so it has to be called before
// signBundle or the bundle is refused as changed. The two values go into the XML unescaped and
// must therefore be free of markup characters.
void writeVersion(const fs::path& bundle, const std::string& version, const std::string& build) {
    test::UpdateBundleFixture::writeText(
        bundle / "Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                                        "<key>CFBundleShortVersionString</key><string>" +
                                            version + "</string><key>CFBundleVersion</key><string>" + build +
                                            "</string></dict></plist>");
}

TEST_F(UpdateStagerTest, SignedBundleFromAUsersFolderIsCopiedIntoARootOnlyFolderAndVerified) {
    const fs::path bundle = makeBundle(userFolder.path());
    signBundle(bundle);
    giveToUser(bundle);

    {
        // Lives in an inner block so that its destructor runs before the check at the end of the
        // test, which expects the folder to have gone with it.
        const StagedUpdate staged = UpdateStager().stage(bundle);
        EXPECT_EQ(fs::path(staged.bundlePath()).filename(), "Quillmark.app");
        EXPECT_EQ(fs::path(staged.bundlePath()).parent_path(), staged.stagingFolder());
        EXPECT_EQ(fs::path(staged.stagingFolder()).parent_path(),
                  systemPath(UpdateStagingSettings().stagingFolder));
        for (const fs::path& folder :
             {fs::path(staged.stagingFolder()).parent_path(), fs::path(staged.stagingFolder())}) {
            // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the
            // comparison with 0700 fails if one of those is set as well.
            EXPECT_EQ(linkStatus(folder).st_mode & 07777, 0700u) << folder;
            EXPECT_EQ(linkStatus(folder).st_uid, ::geteuid()) << folder;
        }
        // The copy is the agent's, item for item what the source held.
        EXPECT_EQ(UpdateManifest::describe(staged.bundlePath()), UpdateManifest::describe(bundle));
        // The manifest descriptions compared above are equal although the source belongs to user
        // 4242 when run as root, so ownership has to be checked separately, item by item.
        for (const auto& entry : fs::recursive_directory_iterator(staged.bundlePath())) {
            EXPECT_EQ(linkStatus(entry.path()).st_uid, ::geteuid()) << entry.path();
        }
        EXPECT_EQ(linkStatus(fs::path(staged.bundlePath()) / "Contents/MacOS/Quillmark").st_mode & 07777,
                  0755u);
        // A link must arrive as a link; a copy that followed it would put a second folder in its
        // place.
        EXPECT_TRUE(fs::is_symlink(fs::path(staged.bundlePath()) / "Contents/Resources/Base.lproj"));
    }
    EXPECT_TRUE(stagingLeftovers().empty()) << "the staging folder goes with the staged update";
}

// The copy is moved into place before the installed bundle's modes are put
// back: until then nobody but its owner may write to what was verified.
TEST_F(UpdateStagerTest, GroupOrWorldWritableSourceItemsAreStagedWritableByTheOwnerAlone) {
    const fs::path bundle = makeBundle(userFolder.path());
    signBundle(bundle);
    struct Case {
        fs::path relative;
        mode_t source;
        mode_t staged;
    };
    // Each expected mode is the source mode without the write bits for group and others: 0777 and
    // 0775 become 0755, 0666 becomes 0644, 0757 becomes 0755. 0600 has neither bit and must stay
    // as it is, not be widened to a default. The empty path stands for the bundle folder itself.
    const std::vector<Case> cases{{"", 0777, 0755},
                                  {"Contents/Resources", 0777, 0755},
                                  {"Contents/Resources/en.lproj", 0775, 0755},
                                  {"Contents/Info.plist", 0666, 0644},
                                  {"Contents/MacOS/Quillmark", 0757, 0755},
                                  {"Contents/Resources/en.lproj/Localizable.strings", 0600, 0600}};
    // The modes change after signing, so the test also requires that such a change alone doesn't
    // make an item differ from the manifest. An explicit chmod is needed because modes given at
    // creation are narrowed by the umask.
    for (const auto& c : cases) ASSERT_EQ(::chmod((bundle / c.relative).c_str(), c.source), 0) << c.relative;
    giveToUser(bundle);

    const StagedUpdate staged = UpdateStager().stage(bundle);
    for (const auto& c : cases) {
        EXPECT_EQ(linkStatus(fs::path(staged.bundlePath()) / c.relative).st_mode & 07777, c.staged)
            << c.relative;
    }
}

TEST_F(UpdateStagerTest, MovingTheBundleIntoPlaceLeavesOnlyTheEmptyFolderToRemove) {
    const fs::path bundle = makeBundle(userFolder.path());
    signBundle(bundle);
    const fs::path installed = systemPath("/Applications/Quillmark.app");
    // rename doesn't create the target's parent folder, so it has to exist beforehand.
    fs::create_directories(installed.parent_path());
    {
        const StagedUpdate staged = UpdateStager().stage(bundle);
        // After the rename the StagedUpdate still names a path that no longer exists. Its
        // destructor must cope with that and remove just the folder around it; the check of
        // Info.plist below shows that the moved bundle is left alone.
        fs::rename(staged.bundlePath(), installed);
    }
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(readText(installed / "Contents/Info.plist"), "<plist/>\n");
}

// Every refusal leaves nothing behind in the staging folder and names its reason.
TEST_F(UpdateStagerTest, RefusedBundlesLeaveNoStagingFolder) {
    // A complete chain with a root of its own: its signatures are valid in themselves, so only the
    // missing link to the installed anchor can cause the refusal.
    const auto other = test::TestCertificateChain::make("Someone Else");
    // Issued by the anchor's own intermediate, for a web server.
    test::TestIdentity webServer = test::makeIdentity("updates.example.com", &chain.intermediate, false);
    {
        X509* certificate = webServer.certificate.get();
        // X509_delete_ext hands the removed extension to the caller, who must free it. The old key
        // usage goes first so that the certificate doesn't end up with two extensions of the same
        // kind.
        X509_EXTENSION_free(
            X509_delete_ext(certificate, X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1)));
        test::addExtension(certificate, chain.intermediate.certificate.get(), NID_ext_key_usage,
                           "serverAuth");
        // The intermediate's signature covers the extensions, so after the exchange the
        // certificate has to be signed again; otherwise it would be refused for a bad signature
        // and not for its purpose. X509_sign returns the signature's length, hence the test for
        // more than 0.
        ASSERT_GT(X509_sign(certificate, chain.intermediate.key.get(), EVP_sha256()), 0);
    }
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;  // after the bundle was signed and given away
        const char* reason;
    };
    // Some cases break more than one rule, and the expected reason then fixes which check speaks
    // first. The link to /etc/shadow and the pipe are also not in the manifest, yet the reason
    // must name the link or the pipe. Those that sign again replace the fixture's signature with
    // one by another identity.
    const std::vector<Case> cases{
        {"changed file",
         [](const fs::path& b) { writeText(b / "Contents/Info.plist", "<plist>changed</plist>\n"); },
         "an item differs from the manifest: Contents/Info.plist"},
        {"unsigned manifest", [](const fs::path& b) { fs::remove(b / UpdateManifest::kSignaturePath); },
         "the update manifest is not signed"},
        {"missing manifest", [](const fs::path& b) { fs::remove(b / UpdateManifest::kManifestPath); },
         "the bundle has no update manifest"},
        {"signed by a certificate that is no anchor's",
         [&](const fs::path& b) { signBundle(b, other.leaf, {&other.intermediate}); },
         "does not chain to an update anchor"},
        {"signed by a certificate of the anchor's that is not for code signing",
         [&](const fs::path& b) { signBundle(b, webServer, {&chain.intermediate}); },
         "the manifest's signer's certificate does not allow code signing"},
        {"manifest edited after signing",
         [](const fs::path& b) {
             // The added line looks like an entry, but the signature no longer fits the text. The
             // expected reason is the signature, so the manifest's entries must not be judged
             // before it has been verified.
             std::ofstream(b / UpdateManifest::kManifestPath, std::ios::app) << "dir\t-\tzz\n";
         },
         "the manifest's signature does not match the manifest"},
        {"extra file", [](const fs::path& b) { writeText(b / "Contents/MacOS/helper", "extra"); },
         "an item not in the manifest: Contents/MacOS/helper"},
        {"missing file", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); },
         "an item of the manifest is missing: Contents/Info.plist"},
        {"file swapped for a link",
         [](const fs::path& b) {
             // The new link points to Contents/MacOS/Quillmark, inside the bundle, so the rule
             // against links that leave it doesn't apply. What differs is the kind of item.
             fs::remove(b / "Contents/Info.plist");
             fs::create_symlink("MacOS/Quillmark", b / "Contents/Info.plist");
         },
         "an item differs from the manifest: Contents/Info.plist"},
        {"link out of the folder",
         [](const fs::path& b) { fs::create_symlink("/etc/shadow", b / "Contents/Resources/shadow"); },
         "a link leaves the bundle: Contents/Resources/shadow -> /etc/shadow"},
        {"pipe", [](const fs::path& b) { ::mkfifo((b / "Contents/Resources/pipe").c_str(), 0644); },
         "a pipe: Contents/Resources/pipe"},
        {"set-id file", [](const fs::path& b) { ::chmod((b / "Contents/MacOS/Quillmark").c_str(), 04755); },
         "a set-id file: Contents/MacOS/Quillmark"},
    };
    // A new folder and a newly signed bundle for each case keep one case's damage out of the next.
    // The damage comes after signing and after the change of owner, so it is the only thing wrong
    // with the bundle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryDirectory folder;
        const fs::path bundle = makeBundle(folder.path());
        signBundle(bundle);
        giveToUser(bundle);
        c.damage(bundle);
        try {
            UpdateStager().stage(bundle);
            ADD_FAILURE() << "staged";
        } catch (const UpdateVerificationError& error) {
            // Searches for the reason within the message, since some messages may carry further
            // detail around it.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
        EXPECT_TRUE(stagingLeftovers().empty());
    }
}

// The folder an update names is anyone's: before its manifest is verified
// the agent writes nothing, so a large file (here sparse, costing its maker
// nothing) costs the agent nothing either, wherever it sits.
TEST_F(UpdateStagerTest, ASparseFileNamedForUpdateIsRefusedWithNothingWritten) {
    // 512 MiB, or 536,870,912 bytes: more than five hundred times the 1 MiB limit checked below,
    // so a copy of the file can't go unnoticed.
    constexpr off_t kLarge = off_t{512} << 20;
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> make;  // the path to name, from a fresh folder
        const char* reason;
    };
    // The large file appears in each place the agent might read or copy from: an unsigned folder,
    // an item unknown to a signed manifest, a listed item, the manifest itself, and the named
    // path. In the three signed cases it is put in after signing, so the manifest knows nothing of
    // it. An oversized manifest must give the same reason as an absent one.
    const std::vector<Case> cases{
        {"a folder without a manifest",
         [](const fs::path& folder) {
             makeSparse(folder / "Quillmark.app/Contents/Resources/large", kLarge);
             return folder / "Quillmark.app";
         },
         "the bundle has no update manifest"},
        {"a signed bundle with a file its manifest does not list",
         [this](const fs::path& folder) {
             const fs::path bundle = makeBundle(folder);
             signBundle(bundle);
             makeSparse(bundle / "Contents/Resources/large", kLarge);
             return bundle;
         },
         "an item not in the manifest: Contents/Resources/large"},
        {"a signed bundle whose listed file grew",
         [this](const fs::path& folder) {
             const fs::path bundle = makeBundle(folder);
             signBundle(bundle);
             makeSparse(bundle / "Contents/MacOS/Quillmark", kLarge);
             return bundle;
         },
         "an item differs from the manifest: Contents/MacOS/Quillmark"},
        {"a manifest larger than any manifest",
         [this](const fs::path& folder) {
             const fs::path bundle = makeBundle(folder);
             signBundle(bundle);
             makeSparse(bundle / UpdateManifest::kManifestPath, kLarge);
             return bundle;
         },
         "the bundle has no update manifest"},
        {"the file itself",
         [](const fs::path& folder) {
             makeSparse(folder / "Quillmark.zip", kLarge);
             return folder / "Quillmark.zip";
         },
         "the update is not a folder the agent can open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryDirectory folder;
        const fs::path named = c.make(folder.path());
        giveToUser(folder.path());
        // Read only after the case has been prepared, because building and signing a bundle writes
        // bytes of its own that must not count against the agent.
        const std::uint64_t before = bytesWritten();
        EXPECT_EQ(refusal(named), c.reason);
        EXPECT_LT(bytesWritten() - before, std::uint64_t{1} << 20) << "bytes written while staging";
        EXPECT_TRUE(stagingLeftovers().empty());
    }
}

// The log of refusals is world-readable and the folder is named by whoever
// asks: a reason tells nothing of a folder he may not look into.
TEST_F(UpdateStagerTest, ReasonsNameNothingInAFolderTheAskerMayNotEnter) {
    const fs::path hidden = userFolder.path() / "private";
    fs::create_directories(hidden / "secret-folder");
    writeText(hidden / "secret-file", "secret");
    // A pipe has a refusal of its own that names the item, so a check that walked this folder
    // before finding that it holds no manifest would put the word "secret" into the reason.
    ASSERT_EQ(::mkfifo((hidden / "secret-folder/secret.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
    // Covers an existing folder, an existing file, a name that doesn't exist, and a path that runs
    // through a file as if it were a folder. The system reports different errors for these, and
    // none of them may bring a name or the hidden path into the text.
    for (const fs::path& named :
         {hidden / "secret-folder", hidden / "secret-file", hidden / "missing", hidden / "secret-file/x"}) {
        SCOPED_TRACE(named);
        const std::string reason = refusal(named);
        EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
        EXPECT_EQ(reason.find(hidden.string()), std::string::npos) << reason;
        EXPECT_TRUE(stagingLeftovers().empty());
    }
    // Leaving names out is not enough: if the two reasons differed, the asker could learn from the
    // wording whether a file exists.
    EXPECT_EQ(refusal(hidden / "secret-file"), refusal(hidden / "missing")) << "a file's presence shows";
}

TEST_F(UpdateStagerTest, NamedPathThatIsALinkIsRefused) {
    const fs::path bundle = makeBundle(userFolder.path());
    signBundle(bundle);
    // The link leads to a correctly signed bundle, so the refusal can only come from the named
    // path being a link.
    fs::create_directory_symlink(bundle, userFolder.path() / "Linked.app");
    EXPECT_THROW(UpdateStager().stage(userFolder.path() / "Linked.app"), UpdateVerificationError);
    EXPECT_TRUE(stagingLeftovers().empty());
}

// Anchors anyone else could write would let them choose what runs as root.
TEST_F(UpdateStagerTest, OnlyAnchorsNobodyElseMayChangeAreTrusted) {
    const fs::path bundle = makeBundle(userFolder.path());
    signBundle(bundle);
    const fs::path anchors = systemPath(UpdateStagingSettings().anchorFolder);
    const fs::path anchorFile = anchors / "development-anchor.pem";
    struct Case {
        const char* what;
        fs::path path;
        mode_t mode;
        mode_t restore;
    };
    // Each case loosens one mode and then restores it. The same bundle must be staged after the
    // restoration, which shows that the mode alone caused the refusal and that the anchors are
    // read again for each staging.
    for (const Case& c : {Case{"group-writable anchor file", anchorFile, 0664, 0644},
                          Case{"world-writable anchor folder", anchors, 0777, 0755}}) {
        SCOPED_TRACE(c.what);
        ::chmod(c.path.c_str(), c.mode);
        try {
            UpdateStager().stage(bundle);
            ADD_FAILURE() << "staged";
        } catch (const UpdateVerificationError& error) {
            EXPECT_EQ(std::string(error.what()), "no update anchors in " + anchors.string());
        }
        ::chmod(c.path.c_str(), c.restore);
        EXPECT_NO_THROW(UpdateStager().stage(bundle));
    }

    // A deployment's own authority, given through the settings, replaces the development one.
    const auto own = test::TestCertificateChain::make("Deployment");
    auto settings = std::make_shared<UpdateStagingSettings>();
    settings->anchorFolder = "/etc/quillmark-update-anchors";
    writeText(systemPath(settings->anchorFolder) + "/deployment.pem", own.root.pem());
    ::chmod(systemPath(settings->anchorFolder).c_str(), 0755);
    // Stays in force to the end of the test, so both calls below use the new anchor folder. The
    // bundle signed under the fixture's chain is refused first and accepted once the deployment's
    // leaf has signed it again.
    const ScopedUpdateStagingSettings scoped(settings);
    EXPECT_THROW(UpdateStager().stage(bundle), UpdateVerificationError);
    signBundle(bundle, own.leaf, {&own.intermediate});
    EXPECT_NO_THROW(UpdateStager().stage(bundle));
}

TEST_F(UpdateStagerTest, OnlyTheInstalledTeamReplacesTheInstalledBundle) {
    const test::TestIdentity teamA = teamSigner("TEAMA12345");
    const test::TestIdentity teamB = teamSigner("TEAMB67890");
    // Both signers hang from the same intermediate, so the anchor accepts each of them and only
    // the team decides. A leaf without a team counts as the team "": it matches another such leaf
    // but not a named team. Both bundles have the same Info.plist, so the version plays no part.
    const struct Case {
        const char* name;
        const test::TestIdentity* installedSigner;  // none: installed without a manifest
        const test::TestIdentity* updateSigner;
        const char* refusal;  // none: staged
    } cases[] = {
        {"same team", &teamA, &teamA, nullptr},
        {"another team under the same anchor", &teamA, &teamB,
         "the update is signed for team \"TEAMB67890\", the installed application for team \"TEAMA12345\""},
        {"no team to a team", &chain.leaf, &teamB,
         "the update is signed for team \"TEAMB67890\", the installed application for team \"\""},
        {"neither names a team", &chain.leaf, &chain.leaf, nullptr},
        {"first install: the anchor alone", nullptr, &teamB, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path installed = makeBundle(userFolder.path() / c.name / "installed");
        if (c.installedSigner) signBundle(installed, *c.installedSigner, {&chain.intermediate});
        const fs::path bundle = makeBundle(userFolder.path() / c.name / "update");
        signBundle(bundle, *c.updateSigner, {&chain.intermediate});
        try {
            UpdateStager().stage(bundle, {installed.string(), false});
            // Reached only when staging succeeded, which is right just where the case holds no
            // refusal. In the handler below a null refusal becomes an empty string, which can't
            // match the message, so an unexpected refusal fails too.
            EXPECT_EQ(c.refusal, nullptr) << c.name << ": staged";
        } catch (const UpdateVerificationError& error) {
            EXPECT_EQ(std::string(c.refusal ? c.refusal : ""), error.what()) << c.name;
        }
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
}

// Going back is the server's choice alone: an older version is staged only
// for an update known to be the one it offers, at any version.
TEST_F(UpdateStagerTest, AnOlderVersionIsStagedOnlyWhenTheServerChoseIt) {
    const fs::path installed = makeBundle(userFolder.path() / "installed");
    writeVersion(installed, "4.0", "120");
    signBundle(installed);
    // The version is compared before the build, and number by number. 3.10 is older than 4.0; at
    // the same 4.0, build 119 is older than 120; 4.1 with build 1 is newer than 4.0 with build
    // 120. An equal version and build is staged, so the same update can be installed again.
    const struct Case {
        const char* version;
        const char* build;
        bool allowOlder;
        bool staged;
    } cases[] = {
        {"3.10", "1", false, false}, {"4.0", "119", false, false}, {"3.0.5", "1", false, false},
        {"3.10", "1", true, true},   {"4.0", "119", true, true},   {"3.0.5", "1", true, true},
        {"4.0", "120", false, true}, {"4.0", "121", false, true},  {"4.1", "1", false, true},
    };
    for (const auto& c : cases) {
        // Gives each case a folder of its own, for example "4.0-119-back", since the same version
        // and build occur with and without permission to go back.
        const std::string name = std::string(c.version) + "-" + c.build + (c.allowOlder ? "-back" : "");
        const fs::path bundle = makeBundle(userFolder.path() / name);
        writeVersion(bundle, c.version, c.build);
        signBundle(bundle);
        try {
            UpdateStager().stage(bundle, {installed.string(), c.allowOlder});
            EXPECT_TRUE(c.staged) << name;
        } catch (const UpdateVerificationError& error) {
            EXPECT_FALSE(c.staged) << name << ": " << error.what();
            EXPECT_EQ(std::string(error.what()), "the update's version " + std::string(c.version) + " (" +
                                                     c.build + ") is older than the installed 4.0 (120)");
        }
        EXPECT_TRUE(stagingLeftovers().empty()) << name;
    }
}

// The update a user's program hands over is installed only from the archive
// the server offers: the agent's own copy of the archive is judged against
// the offer and unpacked, and what the user unpacked beside it is never read.
class OfferedUpdateStagerTest : public UpdateStagerTest {
  protected:
    // The offered bundle is 3.0 (7) against an installed 4.0 (120), so tests that stage it also
    // show that an offered archive may go back. Signing comes before layOutDownload so that the
    // archive holds the signed content, and the change of owner comes last so that it covers the
    // download too.
    void SetUp() override {
        writeVersion(installed, "4.0", "120");
        signBundle(installed);
        writeVersion(offeredBundle, "3.0", "7");
        writeText(offeredBundle / "Contents/Resources/version.txt", "offered\n");
        signBundle(offeredBundle);
        download = layOutDownload(userFolder.path() / "source", userFolder.path() / "download");
        giveToUser(userFolder.path());
    }
    std::string refusalOf(const fs::path& handed, const std::string& offered) {
        try {
            UpdateStager().stageOffered(handed.string(), offered, installed.string());
        } catch (const UpdateVerificationError& error) {
            return error.what();
        }
        ADD_FAILURE() << "staged " << handed;
        return {};
    }

    // These initialisers run while the fixture is constructed, after the base that holds
    // userFolder and before SetUp, which then fills in versions, signatures and the download.
    fs::path installed = makeBundle(userFolder.path() / "installed");
    fs::path offeredBundle = makeBundle(userFolder.path() / "source");
    Download download;
};

TEST_F(OfferedUpdateStagerTest, TheOfferedArchivesOwnCopyIsStagedWhateverTheUserUnpackedAndAtAnOlderVersion) {
    // What the user unpacked is his to change; the archive is not.
    writeText(download.application / "Contents/Resources/version.txt", "the user's own\n");
    std::string offered = download.sha256;
    // Turns the digest into upper case, so the comparison with the archive's own digest must not
    // depend on the case of the hexadecimal letters.
    std::transform(offered.begin(), offered.end(), offered.begin(), ::toupper);
    {
        const StagedUpdate staged =
            UpdateStager().stageOffered(download.application.string(), offered, installed.string());
        EXPECT_EQ(readText(fs::path(staged.bundlePath()) / "Contents/Resources/version.txt"), "offered\n");
        EXPECT_EQ(UpdateManifest::describe(staged.bundlePath()), UpdateManifest::describe(offeredBundle));
        EXPECT_TRUE(staged.changesInstalledVersion());
        // A single entry means that the agent's copy of the archive isn't left lying beside the
        // staged update's folder.
        EXPECT_EQ(stagingLeftovers().size(), 1u) << "only the staged update's own folder";
    }
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_TRUE(fs::exists(download.archive)) << "the user's archive is copied, never moved";
}

TEST_F(OfferedUpdateStagerTest, AnArchiveThatIsNotTheOfferedOneIsRefusedAndNothingIsLeft) {
    const fs::path elsewhere = userFolder.path() / "elsewhere.zip";
    // Taken before the cases run, because several of them remove the original archive.
    fs::copy_file(download.archive, elsewhere);
    const fs::path unsigned_ = userFolder.path() / "unsigned";
    const fs::path unsignedBundle = makeBundle(unsigned_ / "source");
    const auto unsignedDownload = layOutDownload(unsigned_ / "source", unsigned_ / "download");
    const auto bytesBefore = bytesWritten();
    // The cases build on one another and must keep their order. From the link onwards each
    // replaces what the one before left at the archive's path: a link, then a folder, then
    // nothing, then a sparse file. That last one exceeds the limit by one byte and must be refused
    // for its size, although it is sparse too.
    const struct Case {
        std::string name;
        std::function<void()> prepare;
        fs::path handed;
        std::string offered;
        std::string refusal;
    } cases[] = {
        {"another archive offered", [] {}, download.application, std::string(64, 'a'),
         "the update's archive is not the one the server offers"},
        {"not where the UI agent unpacks", [] {}, offeredBundle, download.sha256,
         "the update is not an application the UI agent unpacked from an update archive"},
        {"offered, but not the product's", [] {}, unsignedDownload.application, unsignedDownload.sha256,
         "the bundle has no update manifest"},
        {"a link to the offered archive",
         [&] {
             fs::remove(download.archive);
             // The target is an exact copy of the offered archive, so its digest would match; it
             // must be refused for being a link.
             fs::create_symlink(elsewhere, download.archive);
         },
         download.application, download.sha256, "the update's archive cannot be opened"},
        {"a folder in the archive's place",
         [&] {
             fs::remove(download.archive);
             fs::create_directory(download.archive);
         },
         download.application, download.sha256, "the update's archive is not a file"},
        {"missing", [&] { fs::remove(download.archive); }, download.application, download.sha256,
         "the update's archive cannot be opened"},
        {"a sparse archive past the bound",
         [&] { makeSparse(download.archive, static_cast<off_t>(UpdateStager::kMaximumArchiveSize) + 1); },
         download.application, download.sha256,
         "the update's archive is larger than " + std::to_string(UpdateStager::kMaximumArchiveSize) +
             " bytes"},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(refusalOf(c.handed, c.offered), c.refusal) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
    // Refused before a copy of the large one was written.
    EXPECT_LT(bytesWritten() - bytesBefore, std::uint64_t{64} << 20);
}

// A user's UI agent handed over 1 GiB sparse files, 36 in 40 s, and the
// agent copied each in full before it found it was not the offered archive.
// What cannot be the offered archive is refused before a byte is written:
// a sparse file, one too small to be a zip archive, and one of another size
// than the offered archive staged before.
TEST_F(OfferedUpdateStagerTest, AnArchiveThatCannotBeTheOfferedOneIsRefusedBeforeAnythingIsCopied) {
    const std::string original = readText(download.archive);
    const std::uint64_t size = original.size();
    // A gap between size and allocated blocks marks a file as sparse. Of 64 MiB, 32 MiB and 4 KiB
    // allocated is just over half and still refused, and so is 48 MiB, which leaves 16 MiB without
    // blocks. The case of size plus 8 MiB passes that same figure as the offered size, so the size
    // check can't be what refuses it. One added byte is enough for the size check.
    const struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::uint64_t> offeredSize;
        std::string refusal;
    } cases[] = {
        {"a sparse file under the bound", [&] { makeSparse(download.archive, off_t{512} << 20); },
         std::nullopt, "the update's archive is a sparse file, which no download is"},
        {"a sparse file of the offered size, larger than any slack",
         [&] { makeSparse(download.archive, static_cast<off_t>(size + (8u << 20))); }, size + (8u << 20),
         "the update's archive is a sparse file, which no download is"},
        // Copied whole by root: 14 hand-overs of 1 GiB half allocated wrote 14 GiB in 40 s.
        {"a file half allocated",
         [&] { makeSparse(download.archive, off_t{64} << 20, (off_t{32} << 20) + (off_t{4} << 10)); },
         std::nullopt, "the update's archive is a sparse file, which no download is"},
        {"a file three quarters allocated, short of it by more than the slack",
         [&] { makeSparse(download.archive, off_t{64} << 20, off_t{48} << 20); }, std::nullopt,
         "the update's archive is a sparse file, which no download is"},
        {"too small to be a zip archive", [&] { writeText(download.archive, "PK"); }, std::nullopt,
         "the update's archive is too small to be one"},
        {"another size than the offered archive's", [&] { writeText(download.archive, original + "x"); },
         size, "the update's archive is not the size of the one the server offers"},
    };
    for (const auto& c : cases) {
        c.prepare();
        giveToUser(userFolder.path());
        // Taken after the case's own preparation, since writeText passes through the same counter.
        const auto before = bytesWritten();
        try {
            UpdateStager().stageOffered(download.application.string(), download.sha256, installed.string(),
                                        c.offeredSize);
            ADD_FAILURE() << c.name << ": staged";
        } catch (const UpdateVerificationError& error) {
            EXPECT_EQ(std::string(error.what()), c.refusal) << c.name;
        }
        EXPECT_LT(bytesWritten() - before, std::uint64_t{1} << 20)
            << c.name << ": bytes written while staging";
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
    // The offered archive itself, at its known size, is staged and says how large it was.
    writeText(download.archive, original);
    // With the original bytes back, digest and size both match again, so the refusals above came
    // from the altered file and left nothing that blocks a later hand-over.
    const StagedUpdate staged =
        UpdateStager().stageOffered(download.application.string(), download.sha256, installed.string(), size);
    EXPECT_EQ(staged.archiveSize(), size);
}

// An agent ended during a hand-over left its copy in the staging folder
// for good; the next agent clears it before it takes a hand-over. A staging
// folder that is a link is nobody's to clear through.
TEST_F(UpdateStagerTest, LeftoversOfAnEndedAgentAreClearedAndNothingThroughALink) {
    const fs::path staging = systemPath(UpdateStagingSettings().stagingFolder);
    // Leaves a nested folder, an archive copy and a stray file at the top, so clearing has to
    // remove whole trees as well as single files, whatever their names.
    fs::create_directories(staging / "update-left/QuillmarkUpdate");
    writeText(staging / "update-left/quillmark.app.zip", "copy");
    writeText(staging / "stray", "x");
    UpdateStager().clearStagingFolder();
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_TRUE(fs::is_directory(staging)) << "the folder itself stays";

    const fs::path elsewhere = userFolder.path() / "elsewhere";
    writeText(elsewhere / "kept", "x");
    // fs::remove takes away only an empty folder, so this depends on the clearing above having
    // worked. The path has to be free before the link can take its place.
    fs::remove(staging);
    fs::create_directory_symlink(elsewhere, staging);
    UpdateStager().clearStagingFolder();
    EXPECT_TRUE(fs::exists(elsewhere / "kept"));
}

// Only a bundle that holds no signed manifest is a first install; one whose
// signature is there but cannot be read must not skip the team check.
TEST_F(UpdateStagerTest, AnInstalledSignatureThatCannotBeReadDoesNotSkipTheTeamCheck) {
    const test::TestIdentity teamA = teamSigner("TEAMA12345");
    const test::TestIdentity teamB = teamSigner("TEAMB67890");
    const fs::path installed = makeBundle(userFolder.path() / "installed");
    signBundle(installed, teamA, {&chain.intermediate});
    fs::remove(installed / UpdateManifest::kSignaturePath);
    // A folder at the signature's path exists but can't be read as a file. Had the signature
    // merely been removed, the installed bundle would count as unsigned, and an update from any
    // team under the anchor would be staged as a first install.
    fs::create_directory(installed / UpdateManifest::kSignaturePath);
    const fs::path bundle = makeBundle(userFolder.path() / "update");
    signBundle(bundle, teamB, {&chain.intermediate});
    try {
        UpdateStager().stage(bundle, {installed.string(), false});
        ADD_FAILURE() << "another team's bundle was staged";
    } catch (const UpdateVerificationError& error) {
        // The reason must be the unreadable signature and not a difference of teams, because the
        // installed team can't be determined at all.
        EXPECT_EQ(std::string(error.what()), "the installed application's manifest signature cannot be read");
    }
    EXPECT_TRUE(stagingLeftovers().empty());
}

}  // namespace
}  // namespace qm
