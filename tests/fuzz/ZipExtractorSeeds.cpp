/*
 * Lays out small zip archives entry by entry in memory and writes each as a file of its own into
 * the folder named on the command line. The table pairs a file name with its ordered entries, and
 * one loop at the end writes them all.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shared/foundation/testing/ZipArchiveWriter.h"
#include "tests/fuzz/SeedFolder.h"

using qm::test::zipFileEntry;
using qm::test::zipFolderEntry;
using qm::test::zipLinkEntry;

// Writes the seed corpus of the extraction fuzzer into the folder given: a
// small application bundle with links and modes, entries of another system,
// and the hostile entries the tests refuse.
int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    // Built apart from the table because its unixHost flag has to be cleared after the helper has
    // made the entry.
    qm::test::ZipTestEntry foreign = zipFileEntry("docs/readme.txt", "text");
    foreign.unixHost = false;
    // In "link-climb" the target "up/../x" reads as d/x, but followed through d/up, which leads to
    // the root, it lands one level above it.
    const std::vector<std::pair<std::string, std::vector<qm::test::ZipTestEntry>>> seeds{
        {"bundle",
         {zipFolderEntry("Quillmark.app/"), zipFolderEntry("Quillmark.app/Contents/"),
          zipFileEntry("Quillmark.app/Contents/MacOS/Quillmark", "#!/bin/sh\nexit 0\n", 0755),
          zipFileEntry("Quillmark.app/Contents/Info.plist", "<plist/>\n"),
          zipFolderEntry("Quillmark.app/Contents/Resources/en.lproj/"),
          zipLinkEntry("Quillmark.app/Contents/Resources/Base.lproj", "en.lproj")}},
        {"foreign", {foreign}},
        {"set-id", {zipFileEntry("tool", "x", 04755), zipFolderEntry("shared/", 01777)}},
        {"parent", {zipFileEntry("ok", "fine"), zipFileEntry("../x", "escaped")}},
        {"link-out", {zipLinkEntry("a/up", "../../outside"), zipFileEntry("a/up/x", "through")}},
        {"link-climb", {zipLinkEntry("d/up", ".."), zipLinkEntry("d/escape", "up/../x")}},
        {"absolute-link", {zipLinkEntry("etc", "/etc"), zipFileEntry("etc/passwd", "x")}},
    };
    // The pair's name becomes the file name, so "bundle" is written as bundle.zip.
    for (const auto& [name, entries] : seeds)
        qm::test::writeZipArchive((folder / (name + ".zip")).string(), entries);
    return 0;
}
