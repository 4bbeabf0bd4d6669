/*
 * Checks the file classification, the bundle test and the kept time text against tables of cases.
 * Classification cases write a small file where content matters, but hand mode and size to
 * QMESFile themselves, so no real pipe, device or socket has to be made. The time test runs its
 * instants on one thread, because the text kept from the previous instant is what a wrong cache
 * would return.
 */
#include "agent/endpoint-security/ESUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// With none no file is written at all, so a case that expects 1 or 2 with it shows that the result
// came from path, name and mode alone.
enum class Content { none, machO, text };

// One row of the classification table: mode carries both the file type and the permission bits,
// and expected is the returned 0, 1 or 2.
struct FileTypeCase {
    const char* name;
    const char* fileName;
    uint16_t mode;
    Content content;
    uint8_t expected;
};

// The Mach-O sample is only its four magic bytes padded with zeros to 64; none falls out of the
// switch and yields an empty string, which makes the size given to QMESFile 0.
std::string contentBytes(Content content) {
    switch (content) {
        case Content::machO: {
            std::string bytes(64, '\0');
            const unsigned char magic[] = {0xCF, 0xFA, 0xED, 0xFE};  // 64-bit thin, little-endian
            bytes.replace(0, 4, reinterpret_cast<const char*>(magic), 4);
            return bytes;
        }
        case Content::text:
            return "#!/bin/sh\necho a script long enough to be read as a header\n";
        case Content::none:
            break;
    }
    return {};
}

// Files are checked in a fixed order: the process's own executable, special
// file types, the library extensions, regular files with execute bits, and
// only then, for extensions and bundle bookkeeping names, the content.
TEST(ESUtils, ExecutableFileTypeFollowsItsOrderOfTests) {
    const std::vector<FileTypeCase> cases = {
        {"symbolic link named like a library", "link.dylib", S_IFLNK | 0755, Content::none, 0},
        {"named pipe", "pipe", S_IFIFO | 0755, Content::none, 0},
        {"character device", "tty", S_IFCHR | 0755, Content::none, 0},
        {"block device", "disk.so", S_IFBLK | 0755, Content::none, 0},
        {"socket", "sock", S_IFSOCK | 0755, Content::none, 0},
        {"dylib without execute bits", "libz.dylib", S_IFREG | 0644, Content::text, 2},
        {"so without execute bits", "mod.so", S_IFREG | 0644, Content::none, 2},
        {"folder named like a library", "libz.dylib", S_IFDIR | 0755, Content::none, 2},
        {"folder", "Tool.app", S_IFDIR | 0755, Content::none, 0},
        {"regular file without execute bits", "tool", S_IFREG | 0644, Content::machO, 0},
        {"no extension, owner execute, never read", "tool", S_IFREG | 0700, Content::none, 1},
        {"no extension, group execute", "tool", S_IFREG | 0610, Content::text, 1},
        {"no extension, others execute", "tool", S_IFREG | 0601, Content::text, 1},
        {"CodeResources that is Mach-O", "CodeResources", S_IFREG | 0755, Content::machO, 1},
        {"CodeResources that is text", "CodeResources", S_IFREG | 0755, Content::text, 0},
        {"CodeSignature that is text", "CodeSignature", S_IFREG | 0755, Content::text, 0},
        {"PkgInfo that is Mach-O", "PkgInfo", S_IFREG | 0755, Content::machO, 1},
        {"PkgInfo that is missing", "PkgInfo", S_IFREG | 0755, Content::none, 0},
        {"extension and Mach-O", "tool.bin", S_IFREG | 0755, Content::machO, 1},
        {"extension and text", "tool.sh", S_IFREG | 0755, Content::text, 0},
        {"leading dot only is no extension", ".tool", S_IFREG | 0755, Content::text, 1},
    };
    test::TemporaryDirectory folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.fileName;
        // Rows share one folder and some share a name, such as "tool" and "libz.dylib", so the
        // file of an earlier row has to go before a row with no content can count as missing.
        std::filesystem::remove(path);
        const std::string bytes = contentBytes(c.content);
        if (c.content != Content::none) std::ofstream(path, std::ios::binary) << bytes;
        // The mode comes from the row and not from the disk: "link.dylib" is tested as a symbolic
        // link although nothing of that name exists.
        const QMESFile esFile(path, false, c.mode, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(ESUtils::getExecutableFileType(esFile, "/usr/bin/other"), c.expected);
    }
}

// The path comparison comes before everything else. The same file gives 0 when it is the process's
// own executable and, with one letter added to the process path, falls through to its extension
// and gives 2.
TEST(ESUtils, TheMappingProcessesOwnExecutableIsNothingToDecideOn) {
    test::TemporaryDirectory folder;
    const std::string path = folder / "libself.dylib";
    const QMESFile esFile(path, false, S_IFREG | 0755, 64);
    EXPECT_EQ(ESUtils::getExecutableFileType(esFile, path), 0);
    EXPECT_EQ(ESUtils::getExecutableFileType(esFile, path + "x"), 2);
}

// The false rows cover a longer name with the same beginning, a name one letter short, and the
// bundle's path occurring later in another path, where a search instead of a prefix test would say
// yes.
TEST(ESUtils, OnlyTheProductBundleAndWhatLiesInsideItAreTheProduct) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"/Applications/Quillmark.app", true},
        {"/Applications/Quillmark.app/", true},
        {"/Applications/Quillmark.app/Contents/MacOS/agent", true},
        {"/Applications/Quillmark.appX/tool", false},
        {"/Applications/Quillmark.ap", false},
        {"/Applications/Quillmark.app.bak/Contents/MacOS/agent", false},
        {"/Users/a/Applications/Quillmark.app/Contents/MacOS/agent", false},
    };
    for (const auto& [path, inside] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ESUtils::isInProductBundle(path), inside);
    }
}

// Many messages share a second; the text must still be the formatter's own
// for every instant, also when a thread goes back to an earlier second.
TEST(ESUtils, UtcTimeStringIsTheFormattersTextForEveryInstant) {
    const QMTimeFormatter formatter(std::make_shared<ManualClock>());
    using std::chrono::milliseconds;
    // A whole second, so that adding 999 ms stays within it, adding 1000 ms enters the next and
    // taking 1 ms away falls into the one before.
    const QMTimeFormatter::TimePoint base{milliseconds(1'765'700'000'000)};
    const std::vector<QMTimeFormatter::TimePoint> instants = {
        base,
        base + milliseconds(1),
        base + milliseconds(999),
        base + milliseconds(1000),
        base - milliseconds(1),
        base + milliseconds(86'400'000),
        base,
        QMTimeFormatter::TimePoint{milliseconds(-1'500)},
        QMTimeFormatter::TimePoint{},
    };
    for (const auto& instant : instants) {
        SCOPED_TRACE(instant.time_since_epoch().count());
        // The left side formats the instant cut down to its second and the right side the instant
        // itself, so this also checks that the cutting agrees with the formatter, including for
        // -1500 ms.
        EXPECT_EQ(ESUtils::utcTimeString(formatter, instant), formatter.getUTCTimeString(instant));
    }
}

}  // namespace
}  // namespace qm
