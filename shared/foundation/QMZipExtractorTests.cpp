/*
 * Tests the extractor against real archives, written entry by entry with a helper or, for the
 * bundle, by the project's own archiver. The fixture gives each test a temporary folder with a
 * destination and a neighbouring "outside" folder, and turns a refusal into its message, so a test
 * can tell which rule stopped the archive. After the extraction the tests look at the disk:
 * listings, contents and modes show what was made, what was taken back and that the outside did
 * not change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMZipExtractor.h"
#include "shared/foundation/testing/ZipArchiveWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::zipFileEntry;
using test::zipFolderEntry;
using test::zipLinkEntry;
using test::ZipTestEntry;

// A file that cannot be opened reads as an empty string.
std::string zipExtractorRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every item under a folder, links not followed, as relative paths.
std::set<std::string> zipExtractorListing(const fs::path& folder) {
    std::set<std::string> items;
    // symlink_status also sees a link that leads nowhere. A missing folder gives an empty set, the
    // same as an empty folder.
    if (!fs::exists(fs::symlink_status(folder))) return items;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        items.insert(item.path().lexically_relative(folder).generic_string());
    return items;
}

// Uses lstat so that a link reports its own mode, and keeps the set-id and sticky bits so that a
// test would notice them.
mode_t zipExtractorMode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The temporary folder must stay declared before the two paths, because their initializers use it.
// Neither path exists at the start; a test that wants one makes it.
class ZipExtractorTest : public ::testing::Test {
  protected:
    std::string archive(const std::vector<ZipTestEntry>& entries) {
        const std::string path = folder / ("archive-" + std::to_string(++archives) + ".zip");
        test::writeZipArchive(path, entries);
        return path;
    }
    // The reason of the refusal, empty when the extraction succeeded.
    static std::string refusal(const std::string& archivePath, const fs::path& into,
                               const QMZipExtractor::Limits& limits = {}) {
        // Only QMFileError counts as a refusal; any other exception escapes and fails the test.
        try {
            QMZipExtractor::extractArchive(archivePath, into.string(), limits);
        } catch (const QMFileError& error) {
            return error.what();
        }
        return "";
    }

    test::TemporaryDirectory folder;
    fs::path destination = folder.path() / "QuillmarkUpdate";
    // Stands for everything outside the destination that must stay as it is.
    fs::path outside = folder.path() / "outside";
    // Numbers the archives, so that several in one test do not overwrite each other.
    int archives = 0;
};

// All cases share one destination that does not exist beforehand. Each refusal has to remove it
// again, so the next case starts from the same state.
TEST_F(ZipExtractorTest, EntriesThatLeaveTheFolderAreRefusedAndNothingIsLeft) {
    fs::create_directories(outside);
    std::ofstream(outside / "passwd") << "original";
    // The cases stop at different stages. Bad names and the fifo are refused from their headers,
    // before any entry is made. Link targets are read only while extracting, as in "a/up" to
    // "../../outside", which may climb one level and tries two. "alias/x" and "plain/x" are
    // refused when the walk to their folder meets a link or a file, after earlier entries were
    // already written.
    const struct Case {
        const char* name;
        std::vector<ZipTestEntry> entries;
        const char* reason;
    } cases[] = {
        {"parent",
         {zipFileEntry("ok.txt", "fine"), zipFileEntry("../x", "escaped")},
         "leaves the destination folder"},
        {"absolute",
         {zipFileEntry("ok.txt", "fine"), zipFileEntry((outside / "abs").string(), "x")},
         "absolute name"},
        {"parent inside",
         {zipFileEntry("a/b", "fine"), zipFileEntry("a/../../x", "escaped")},
         "leaves the destination folder"},
        {"absolute link then a file through it",
         {zipFolderEntry("Quillmark.app/"), zipLinkEntry("Quillmark.app/etc", outside.string()),
          zipFileEntry("Quillmark.app/etc/passwd", "replaced")},
         "is a link to an absolute path"},
        {"relative link out",
         {zipFileEntry("ok.txt", "fine"), zipLinkEntry("a/up", "../../outside")},
         "leaves the destination folder"},
        {"climb after a link",
         {zipLinkEntry("d/up", ".."), zipLinkEntry("d/escape", "up/../outside")},
         "climbs after descending"},
        {"file through an inside link",
         {zipFolderEntry("real/"), zipLinkEntry("alias", "real"), zipFileEntry("alias/x", "through")},
         "passes through a link or a file"},
        {"folder through a file",
         {zipFileEntry("plain", "data"), zipFileEntry("plain/x", "under a file")},
         "passes through a link or a file"},
        {"fifo",
         {zipFileEntry("ok.txt", "fine"), ZipTestEntry{"pipe", "", S_IFIFO | 0644}},
         "is not a file, folder or link"},
        {"empty link target", {zipLinkEntry("empty", "")}, "without a usable target"},
    };
    for (const auto& c : cases) {
        const std::string reason = refusal(archive(c.entries), destination);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        // Checked through symlink_status, so a link left at that place would count as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination))) << c.name;
        EXPECT_EQ(zipExtractorListing(outside), (std::set<std::string>{"passwd"})) << c.name;
        EXPECT_EQ(zipExtractorRead(outside / "passwd"), "original") << c.name;
        // The place where "../x" and "a/../../x" would land, next to the destination.
        EXPECT_FALSE(fs::exists(folder.path() / "x")) << c.name;
    }
}

TEST_F(ZipExtractorTest, HugeDeclaredSizesAreRefusedBeforeAnythingIsWritten) {
    ZipTestEntry huge = zipFileEntry("Quillmark.app/Contents/big", "small in truth");
    huge.declareSize = true;
    // One TiB, against a default limit of 4 GiB. The small entry before it would be written first
    // if sizes were judged only during extraction.
    huge.declaredSize = std::uint64_t{1} << 40;
    const std::string bigArchive = archive({zipFileEntry("Quillmark.app/first", "written first?"), huge});
    EXPECT_NE(refusal(bigArchive, destination).find("larger than allowed"), std::string::npos);
    // The extractor makes the destination before it judges the headers, so its absence shows that
    // it was removed again.
    EXPECT_FALSE(fs::exists(destination));

    // The limits also bound the real sizes, the entry count and link targets.
    QMZipExtractor::Limits small;
    // Two entries of 6 bytes: the first leaves 4 of the 10, too few for the second.
    small.maximumTotalSize = 10;
    EXPECT_NE(refusal(archive({zipFileEntry("a", "123456"), zipFileEntry("b", "789012")}), destination, small)
                  .find("larger than allowed"),
              std::string::npos);
    // Back to the defaults, so that only the entry count can cause the next refusal.
    small = {};
    small.maximumEntryCount = 2;
    EXPECT_NE(refusal(archive({zipFileEntry("a", "1"), zipFileEntry("b", "2"), zipFileEntry("c", "3")}),
                      destination, small)
                  .find("too many entries"),
              std::string::npos);
    // 5000 characters, over the default of 4096 for a link target.
    EXPECT_NE(refusal(archive({zipLinkEntry("l", std::string(5000, 'a'))}), destination).find("too long"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(destination));
}

// Here the destination exists beforehand and already holds links to the outside. It survives the
// first refusal, because the extractor removes only a folder it made, so the second archive meets
// the same planted links.
TEST_F(ZipExtractorTest, LinksPlantedInTheDestinationAreNeverFollowed) {
    fs::create_directories(outside);
    std::ofstream(outside / "target") << "original";
    fs::create_directories(destination);
    fs::create_directory_symlink(outside, destination / "Quillmark.app");
    fs::create_symlink(outside / "target", destination / "file");

    // A folder on the way that is a planted link: refused, the outside untouched.
    EXPECT_NE(refusal(archive({zipFileEntry("Quillmark.app/Contents/Info.plist", "x")}), destination)
                  .find("passes through a link or a file"),
              std::string::npos);
    EXPECT_EQ(zipExtractorListing(outside), (std::set<std::string>{"target"}));

    // A planted link at a file's place is replaced, not written through.
    EXPECT_EQ(refusal(archive({zipFileEntry("file", "new contents")}), destination), "");
    // The old link was unlinked and a new file made in its place; writing through the link would
    // have changed the target checked below.
    EXPECT_FALSE(fs::is_symlink(destination / "file"));
    EXPECT_EQ(zipExtractorRead(destination / "file"), "new contents");
    EXPECT_EQ(zipExtractorRead(outside / "target"), "original");

    // The destination itself a link.
    const fs::path linked = folder.path() / "linked";
    fs::create_directory_symlink(outside, linked);
    // The destination is opened without following links, so even a link to a proper folder is
    // refused.
    EXPECT_NE(refusal(archive({zipFileEntry("x", "x")}), linked).find("not a folder"), std::string::npos);
    EXPECT_EQ(zipExtractorListing(outside), (std::set<std::string>{"target"}));
}

// Covers each of the three special bits once, on two files and a folder. The results can be
// compared exactly because modes are set with fchmod, which the umask does not touch.
TEST_F(ZipExtractorTest, SetIdAndStickyBitsAreDroppedOtherModesKept) {
    EXPECT_EQ(refusal(archive({zipFileEntry("tool", "#!/bin/sh\n", 04755), zipFileEntry("group", "g", 02750),
                               zipFolderEntry("shared/", 01777), zipFileEntry("private", "p", 0600)}),
                      destination),
              "");
    EXPECT_EQ(zipExtractorMode(destination / "tool"), 0755u);
    EXPECT_EQ(zipExtractorMode(destination / "group"), 0750u);
    EXPECT_EQ(zipExtractorMode(destination / "shared"), 0777u);
    EXPECT_EQ(zipExtractorMode(destination / "private"), 0600u);
}

// A round trip: the archiver packs a bundle laid out like a macOS application and the extractor
// must give back the same tree. Resources is read-only yet has items inside, which works only if
// folder modes are set after the contents. Both copies are made writable again at the end, since
// nothing can be deleted from a folder without write permission.
TEST_F(ZipExtractorTest, ABundleComesOutWithItsLinksAndModes) {
    const fs::path source = folder.path() / "source";
    const fs::path bundle = source / "Quillmark.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources/en.lproj");
    fs::create_directories(bundle / "Contents/Frameworks/Kit.framework/Versions/A");
    std::ofstream(bundle / "Contents/MacOS/Quillmark") << "#!/bin/sh\nexit 0\n";
    ::chmod((bundle / "Contents/MacOS/Quillmark").c_str(), 0755);
    std::ofstream(bundle / "Contents/Info.plist") << "<plist/>\n";
    ::chmod((bundle / "Contents/Info.plist").c_str(), 0644);
    std::ofstream(bundle / "Contents/Frameworks/Kit.framework/Versions/A/Kit") << "binary";
    ::chmod((bundle / "Contents/Frameworks/Kit.framework/Versions/A/Kit").c_str(), 0555);
    fs::create_directory_symlink("A", bundle / "Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", bundle / "Contents/Frameworks/Kit.framework/Kit");
    // Has to be made before Resources loses its write permission on the next line.
    fs::create_directory_symlink("en.lproj", bundle / "Contents/Resources/Base.lproj");
    ::chmod((bundle / "Contents/Resources").c_str(), 0555);
    QMArchiver::createArchive(source.string(), folder.path().string(), "bundle");

    EXPECT_EQ(refusal(folder / "bundle.zip", destination), "");
    EXPECT_EQ(zipExtractorListing(destination), zipExtractorListing(source));
    for (const auto& item : fs::recursive_directory_iterator(source)) {
        const fs::path copy = destination / item.path().lexically_relative(source);
        EXPECT_EQ(zipExtractorMode(copy), zipExtractorMode(item.path())) << copy;
        // Links are compared by their target text and files by their content; for folders the mode
        // and the listing are enough.
        if (fs::is_symlink(item.symlink_status())) {
            EXPECT_EQ(fs::read_symlink(copy), fs::read_symlink(item.path())) << copy;
        } else if (fs::is_regular_file(item.symlink_status())) {
            EXPECT_EQ(zipExtractorRead(copy), zipExtractorRead(item.path())) << copy;
        }
    }
    // Reads through two links, Kit to Versions/Current/Kit and Current to A, so both must still
    // work in the copy.
    EXPECT_EQ(zipExtractorRead(destination / "Quillmark.app/Contents/Frameworks/Kit.framework/Kit"),
              "binary");
    ::chmod((bundle / "Contents/Resources").c_str(), 0755);
    ::chmod((destination / "Quillmark.app/Contents/Resources").c_str(), 0755);
}

TEST_F(ZipExtractorTest, AnExistingFolderIsExtractedIntoAndOnlyWhatWasWrittenIsTakenBack) {
    fs::create_directories(destination / "Quillmark.app/Contents");
    std::ofstream(destination / "leftover") << "from an earlier attempt";
    std::ofstream(destination / "Quillmark.app/Contents/Info.plist") << "old";

    EXPECT_EQ(refusal(archive({zipFileEntry("Quillmark.app/Contents/Info.plist", "new")}), destination), "");
    EXPECT_EQ(zipExtractorRead(destination / "Quillmark.app/Contents/Info.plist"), "new");

    // Taken after the successful extraction, as the state that both failing archives below must
    // leave behind.
    const auto before = zipExtractorListing(destination);
    EXPECT_NE(refusal(archive({zipFileEntry("Quillmark.app/Contents/MacOS/Quillmark", "x"),
                               zipFileEntry("new/y", "y"), zipFileEntry("../escape", "x")}),
                      destination),
              "");
    // "../escape" is refused while the headers are judged, so the two good entries ahead of it
    // were not written at all.
    EXPECT_EQ(zipExtractorListing(destination), before);

    // Refused while writing: what was written before the refusal goes again.
    EXPECT_NE(refusal(archive({zipFileEntry("new/x", "x"), zipLinkEntry("alias", "new"),
                               zipFileEntry("alias/y", "y")}),
                      destination),
              "");
    // By the time "alias/y" is refused, "new", "new/x" and "alias" have been made. They go in
    // reverse order, while the leftover file and the bundle, which this extraction did not make,
    // remain.
    EXPECT_EQ(zipExtractorListing(destination), before);
}

TEST_F(ZipExtractorTest, EntriesWithoutUnixModesAndDamagedArchives) {
    ZipTestEntry foreign = zipFileEntry("docs/readme.txt", "text");
    // Marks the entry as made on another system, so its mode is not read from the header and the
    // file gets the default 0644.
    foreign.unixHost = false;
    EXPECT_EQ(refusal(archive({foreign}), destination), "");
    EXPECT_EQ(zipExtractorMode(destination / "docs/readme.txt"), 0644u);
    // "docs" has no entry of its own; it was made on the way to the file and gets the default for
    // such folders.
    EXPECT_EQ(zipExtractorMode(destination / "docs"), 0755u);

    const fs::path notZip = folder.path() / "not.zip";
    // Starts with the letters of a ZIP signature but has no archive structure, so opening it fails
    // before the destination is made.
    std::ofstream(notZip) << "PK but not really";
    const fs::path elsewhere = folder.path() / "elsewhere";
    EXPECT_NE(refusal(notZip.string(), elsewhere).find("not a ZIP archive"), std::string::npos);
    EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace qm
