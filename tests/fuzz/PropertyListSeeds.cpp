/*
 * Builds named seed texts in memory and puts them on disk as .plist files. One dictionary takes a
 * longer way: it is written to the folder first, read back as XML, and that text is turned into
 * its binary twin, so the write has to come before the table of seeds. A conversion that fails
 * shows up as an empty seed, which the last loop turns into exit status 1. A wrong argument count
 * gives status 2.
 */
#include <plist/plist.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "shared/foundation/QMPropertyList.h"
#include "tests/fuzz/SeedFolder.h"
#include "tests/support/QMPropertyListFixtures.h"

namespace fixture = qm::test::plistfixture;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The XML text in binary form, or nothing when it does not parse.
std::string toBinary(const std::string& xml) {
    // The parser's result code is not looked at: a tree still null after the call is the sign of
    // failure, so it has to start as null.
    plist_t tree = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &tree);
    if (tree == nullptr) return {};
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree, &bytes, &length);
    plist_free(tree);
    // Copied with its length, since binary lists hold NUL bytes, and before the library's buffer
    // is freed below.
    std::string binary(bytes ? bytes : "", bytes ? length : 0);
    plist_to_bin_free(bytes);
    return binary;
}

}  // namespace

// Writes the seed corpus of the property-list fuzzer into the folder given:
// the tests' fixtures, and a dictionary of every kind of value as the
// writer writes it, in XML and binary form.
int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    using namespace std::chrono;
    // The moments lie on both sides of 1970: 1'700'000'000 seconds is 14 November 2023, 22:13:20
    // UTC, and the early one, 00:00:01 on 1 March 1700, is a negative count.
    const qm::QMPropertyListDictionary everything{
        {"flag", true},
        {"count", int64_t{-42}},
        {"ratio", 0.5},
        {"name", "Quillmark"},
        {"data", qm::QMPropertyListData{0, 1, 254}},
        {"when", system_clock::time_point(seconds(1'700'000'000))},
        {"early", sys_days(year(1700) / 3 / 1) + seconds(1)},
        {"list", qm::QMPropertyListArray{1, "two", qm::QMPropertyListArray{}}},
        {"nested",
         qm::QMPropertyListDictionary{{"inner", qm::QMPropertyListDictionary{{"deeper", "value"}}}}},
    };
    // This file stays in the folder as a seed itself; no name in the table is "written", so the
    // loop does not replace it.
    const std::filesystem::path written = folder / "written.plist";
    qm::writeToURL(everything, written.string());
    const std::string writtenXml = readAll(written);

    const std::vector<std::pair<std::string, std::string>> seeds{
        {"info-xml", fixture::xmlInfoPlist("Tool")},
        {"info-binary", toBinary(fixture::xmlInfoPlist("Tool"))},
        {"info-binary-small", fixture::binaryInfoPlist("Tool")},
        {"written-binary", toBinary(writtenXml)},
        {"text-holding-nul", fixture::textHoldingNul()},
        {"key-holding-nul", fixture::keyHoldingNul()},
        {"nested-xml", fixture::nestedXml(8)},
        {"nested-binary", fixture::nestedBinary(8)},
        {"nested-xml-deepest", fixture::nestedXml(511)},
        {"nested-binary-deepest", fixture::nestedBinary(511)},
        {"shared-references", fixture::sharedReferencesBinary(6)},
        {"cyclic", fixture::cyclicBinary()},
        {"date-xml", fixture::xmlWithDate("1900-01-01T00:00:00Z")},
        {"date-xml-distant", fixture::xmlWithDate("4001-01-01T00:00:00Z")},
        {"date-binary", fixture::binaryWithDate(-0.25)},
        {"date-binary-distant", fixture::binaryWithDate(-63'114'076'800.0)},
        {"entities-xml", fixture::xmlInfoPlistOfSize("Tool", 400, "a&lt;&#x10FFFF;]]&gt;")},
        {"keys-of-one-bucket", fixture::xmlInfoPlistOfKeys("Tool", 1024, fixture::OneBucketKeys())},
        {"many-references", fixture::manyReferencesBinary(512, 16)},
    };
    for (const auto& [name, bytes] : seeds) {
        // If "info-binary" came out empty, the run would stop here with "info-xml" and
        // written.plist already on disk.
        if (bytes.empty()) return 1;
        std::ofstream(folder / (name + ".plist"), std::ios::binary) << bytes;
    }
    return 0;
}
