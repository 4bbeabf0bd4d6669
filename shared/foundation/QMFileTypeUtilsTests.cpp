/*
 * Checks how files are classed as binary, script, browser extension or nothing, using small files
 * made on the spot. The fixture writes a file with given bytes and mode, takes its status and
 * passes both to `isExecutableFile`; a table runs through suffixes, permissions, magic numbers and
 * sizes. Further tests separate what the status record decides from what the contents decide, by
 * changing the record, removing the file or taking away read permission. Others replace the alias
 * resolver, call the lower tests directly and check the binary reader they rest on.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "shared/foundation/QMAliasFile.h"
#include "shared/foundation/QMBinaryReader.h"
#include "shared/foundation/QMFileTypeUtils.h"
#include "shared/foundation/QMStat.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Type = QMExecutableFileType;

// Takes unsigned values because a constant such as 0xCF would be a narrowing error in a list of
// signed `char`. Padding only lengthens: four bytes with `paddedTo` 64 give 64 bytes, the rest
// NUL, while a longer list is left whole.
std::string bytes(std::initializer_list<unsigned> values, size_t paddedTo = 0) {
    std::string data;
    for (const unsigned value : values) data.push_back(static_cast<char>(value));
    if (data.size() < paddedTo) data.resize(paddedTo, '\0');
    return data;
}

// Thin headers as they lie on disk: the first four bytes of the file.
const std::string thin64Little = bytes({0xCF, 0xFA, 0xED, 0xFE}, 64);  // 64-bit, little-endian machine
// The magic is read as a little-endian word, so FE ED FA CF becomes 0xCFFAEDFE, while the CF FA ED
// FE above becomes 0xFEEDFACF. Both byte orders must be recognised.
const std::string thin64Big = bytes({0xFE, 0xED, 0xFA, 0xCF}, 64);
const std::string thin32Little = bytes({0xCE, 0xFA, 0xED, 0xFE}, 64);
const std::string thin32Big = bytes({0xFE, 0xED, 0xFA, 0xCE}, 64);
// At 16 bytes this is too short for the 32-byte thin header, so it is recognised through the
// eight-byte universal header. CA FE BA BE reads as 0xBEBAFECA.
const std::string universal = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}, 16);
const std::string universal64 = bytes({0xCA, 0xFE, 0xBA, 0xBF}, 16);
// The same magic in the other byte order, which reads as 0xCAFEBABE.
const std::string universalSwapped = bytes({0xBE, 0xBA, 0xFE, 0xCA}, 16);
const std::string universal64Swapped = bytes({0xBF, 0xBA, 0xFE, 0xCA}, 16);
const std::string plainText = "hello, this is not a program\n";

// GoogleTest builds a new fixture object for each test, so each test starts with its own folder
// and its file names cannot clash with another test's.
class ExecutableDetection : public ::testing::Test {
  protected:
    std::string write(const std::string& relative, const std::string& contents, mode_t mode) {
        const std::string path = folder / relative;
        // Lets a case name a nested path such as "second/tool.py" without preparing the folders.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The file is written and closed before its mode is set. The explicit `chmod` is needed
        // because a stream creates files without execute bits, and setting it last lets a mode
        // without write permission be used.
        std::ofstream(path, std::ios::binary) << contents;
        ::chmod(path.c_str(), mode);
        return path;
    }

    Type typeOf(const std::string& path) {
        const auto status = QMStat::make(path);
        // `ADD_FAILURE` records the failure and carries on; the fatal assertions cannot be used in
        // a function that returns a value.
        if (!status) ADD_FAILURE() << "no status for " << path;
        return status ? QMFileTypeUtils::isExecutableFile(path, *status) : Type::none;
    }

    test::TemporaryDirectory folder;
};

// One row of the table: the file to create and the answer expected for it. All rows share a
// folder, so each has a file name of its own and no row inherits another's mode.
struct Case {
    const char* name;
    const char* file;
    std::string contents;
    mode_t mode;
    Type expected;
};

TEST_F(ExecutableDetection, DecidesByKindSuffixPermissionAndContents) {
    // Sizes mark the borders: 8 bytes is below the minimum of 9; 9 is enough for a universal
    // header; at exactly 32 only the universal header is tried, so a thin magic goes unseen; 33
    // allows the thin header. For scripts, everything after "#!" is taken as one path, so "/bin/sh
    // -e" and " /bin/sh" name nothing that exists, while a folder does exist and counts. Mode 0610
    // has only the group's execute bit, which is enough.
    const Case cases[] = {
        {"executable thin 64-bit little-endian", "a64le", thin64Little, 0755, Type::binary},
        {"executable thin 64-bit big-endian", "a64be", thin64Big, 0755, Type::binary},
        {"executable thin 32-bit little-endian", "a32le", thin32Little, 0755, Type::binary},
        {"executable thin 32-bit big-endian", "a32be", thin32Big, 0755, Type::binary},
        {"universal binary of 16 bytes", "fat", universal, 0755, Type::binary},
        {"universal 64-bit", "fat64", universal64, 0755, Type::binary},
        {"universal swapped", "fatsw", universalSwapped, 0755, Type::binary},
        {"universal 64-bit swapped", "fat64sw", universal64Swapped, 0755, Type::binary},
        {"group execute bit alone", "group", thin64Little, 0610, Type::binary},
        {"Mach-O without execute bit or suffix", "plain", thin64Little, 0644, Type::none},
        {"library suffix without execute bit", "libfoo.dylib", thin64Little, 0644, Type::binary},
        {"shared object without execute bit", "libfoo.so", thin64Little, 0644, Type::binary},
        {"library suffix in other case", "libfoo.DYLIB", thin64Little, 0644, Type::none},
        {"thin Mach-O of exactly 32 bytes", "thin32", thin64Little.substr(0, 32), 0755, Type::none},
        {"magic in an 8-byte file", "tiny", universal.substr(0, 8), 0755, Type::none},
        {"universal magic in a 9-byte file", "nine", universal.substr(0, 9), 0755, Type::binary},
        {"thin Mach-O of 33 bytes", "thin33", thin64Little.substr(0, 33), 0755, Type::binary},
        {"universal binary larger than a thin header", "fatbig", bytes({0xCA, 0xFE, 0xBA, 0xBE}, 4096), 0755,
         Type::binary},
        {"universal 64-bit swapped, larger than a thin header", "fatbigsw",
         bytes({0xBF, 0xBA, 0xFE, 0xCA}, 64), 0755, Type::binary},
        {"other magic in a large file", "elf", bytes({0x7F, 'E', 'L', 'F'}, 64), 0755, Type::none},
        {"executable text file", "notes", plainText, 0755, Type::none},
        {"empty executable", "empty", "", 0755, Type::none},
        {"shell script naming an existing interpreter", "run.sh", "#!/bin/sh\necho hi\n", 0755, Type::script},
        {"shell script with CR LF", "crlf.sh", "#!/bin/sh\r\necho hi\r\n", 0755, Type::script},
        {"interpreter with an argument", "args.sh", "#!/bin/sh -e\necho hi\n", 0755, Type::none},
        {"interpreter line naming a folder", "folder.sh", "#!" + folder.path().string() + "\n", 0755,
         Type::script},
        {"interpreter line naming nothing", "absent.sh", "#!" + (folder / "absent") + "\n", 0755, Type::none},
        {"blank after the marker", "blank.sh", "#! /bin/sh\n", 0755, Type::none},
        {"shell suffix without interpreter line", "nohash.sh", "echo hi\n", 0755, Type::none},
        {"script of two bytes", "two.sh", "#!", 0755, Type::none},
        {"interpreter line cut at a NUL", "nul.sh", std::string("#!/bin/sh\0garbage\n", 18), 0755,
         Type::script},
        {"python with execute bit", "tool.py", "anything", 0755, Type::script},
        {"python without execute bit", "second/tool.py", "anything", 0644, Type::none},
        {"applescript", "x.applescript", "anything", 0700, Type::script},
        {"Firefox extension anywhere", "addon.xpi", "PK", 0644, Type::firefoxExtension},
        {"Chromium script in an extension folder",
         "ext1/profile/Extensions/abcdefghijklmnopqrstuvwxyzabcdef/1.0/c.js", "x()", 0644,
         Type::chromiumExtension},
        {"Chromium script elsewhere", "content.js", "x()", 0644, Type::none},
        {"extension folder of 31 letters", "ext2/profile/Extensions/abcdefghijklmnopqrstuvwxyzabcde/1.0/c.js",
         "x()", 0644, Type::none},
        {"extension folder with a capital",
         "ext3/profile/Extensions/Abcdefghijklmnopqrstuvwxyzabcdef/1.0/c.js", "x()", 0644, Type::none},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.file, c.contents, c.mode);
        // The case name is printed on failure, since the loop gives every row the same source
        // line.
        EXPECT_EQ(typeOf(path), c.expected) << c.name;
    }
}

TEST_F(ExecutableDetection, NonRegularFilesAreNone) {
    const std::string target = write("tool", thin64Little, 0755);
    const std::string link = folder / "link";
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(typeOf(link), Type::none);  // the link's own status, not its target's
    // A folder normally has execute bits, so only its kind keeps it from passing.
    EXPECT_EQ(typeOf(folder.path().string()), Type::none);
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0755), 0);
    // The kind is decided before any open, so the pipe, which has no writer, is never read.
    EXPECT_EQ(typeOf(pipe), Type::none);
}

TEST_F(ExecutableDetection, ScriptWithVeryLongFirstLineIsNotAScript) {
    // Only a bounded first line is read; a path that long cannot exist.
    const std::string path = write("long.sh", "#!/bin/sh" + std::string(1 << 20, 'x') + "\n", 0755);
    EXPECT_EQ(typeOf(path), Type::none);
}

TEST_F(ExecutableDetection, StatusRecordAndSizeDecideBeforeAnyRead) {
    // A status record that says "empty" wins over the file's real contents.
    const std::string path = write("tool", thin64Little, 0755);
    auto status = QMStat::make(path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), 64);
    EXPECT_EQ(status->mode(), S_IFREG | 0755);
    // Only the record changes; the file still holds its 64 bytes with a valid magic. An answer of
    // `none` therefore shows that the size in the record was used.
    status->statInfo.st_size = 0;
    EXPECT_EQ(QMFileTypeUtils::isExecutableFile(path, *status), Type::none);
    EXPECT_FALSE(QMStat::make(folder / "missing"));
}

TEST_F(ExecutableDetection, FileGoneAfterItsStatusIsNone) {
    // Whatever the status record says, a file that cannot be opened is no
    // program (this holds for root too, unlike a permission test).
    for (const char* name : {"tool", "run.sh", "lib.dylib"}) {
        const std::string path =
            write(name, name == std::string("run.sh") ? "#!/bin/sh\n" : thin64Little, 0755);
        // The status is taken while the file exists, so kind, size and execute bits all pass and
        // only the later attempt to read it can fail.
        const auto status = QMStat::make(path);
        ASSERT_TRUE(status);
        std::filesystem::remove(path);
        EXPECT_EQ(QMFileTypeUtils::isExecutableFile(path, *status), Type::none) << name;
    }
}

TEST_F(ExecutableDetection, UnreadableFileIsNone) {
    // Executable by everyone and readable by no one: only the read it cannot
    // make tells that it is no program.
    const std::string path = write("secret", thin64Little, 0311);
    // An ordinary user is refused the read directly, so no child process is needed.
    if (::geteuid() != 0) {
        EXPECT_EQ(typeOf(path), Type::none);
        EXPECT_FALSE(QMFileTypeUtils::isMachoBinary(path, 64));
        return;
    }
    // Root reads every file whatever its mode, so the check runs in a child
    // that has given root up for the ids of "nobody"; the folder lets that
    // child reach the file. The exit code says what went wrong.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const auto asNobody = [&path] {
        constexpr id_t nobody = 65534;
        // The order matters: groups and group id go first, because after `setuid` the process no
        // longer has the right to change them. As root, `setuid` replaces the real, effective and
        // saved ids, so the child cannot go back.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(3);
        // Confirms the premise first: if the file can still be read, the checks below would prove
        // nothing.
        if (::access(path.c_str(), R_OK) == 0) std::_Exit(4);
        // Reading the status needs no read permission on the file, only the right to search the
        // folders on its path.
        const auto status = QMStat::make(path);
        if (!status) std::_Exit(5);
        if (QMFileTypeUtils::isExecutableFile(path, *status) != Type::none) std::_Exit(1);
        if (QMFileTypeUtils::isMachoBinary(path, 64)) std::_Exit(2);
        // `_Exit` runs no destructors, so the child does not remove the folder that the parent
        // still uses.
        std::_Exit(0);
    };
    // Forked from this process, the child works in this fixture's folder; a
    // re-executed child would build a fixture of its own and, leaving through
    // _Exit, never remove its folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(asNobody(), ::testing::ExitedWithCode(0), "")
        << "1: typed as a program, 2: read as Mach-O, 3: root not given up, 4: still readable, 5: no status";
}

// A resolver with a fixed reply: it either calls every path an alias or throws on every question,
// as chosen at construction.
class FixedAliases final : public QMAliasResolver {
  public:
    explicit FixedAliases(bool fails) : fails_(fails) {}
    bool isAliasFile(const std::string&) const override {
        if (fails_) throw std::runtime_error("alias question failed");
        return true;
    }
    std::string resolveAliasFile(const std::string&) const override { return "/target"; }

  private:
    bool fails_;
};

TEST_F(ExecutableDetection, AliasFilesAreNoneAndAFailedQuestionIsNotAnAlias) {
    const std::string path = write("tool", thin64Little, 0755);
    {
        const ScopedAliasResolver aliases(std::make_shared<FixedAliases>(false));
        // The file is an executable Mach-O, so only the alias reply can lead to `none`; that
        // question comes before the contents are read.
        EXPECT_EQ(typeOf(path), Type::none);
    }
    {
        const ScopedAliasResolver aliases(std::make_shared<FixedAliases>(true));
        // The exception is caught in `isExecutableFile` and the checks go on as for an ordinary
        // file.
        EXPECT_EQ(typeOf(path), Type::binary);
    }
    // With both scoped resolvers gone, the earlier resolver answers again and the same file is a
    // binary.
    EXPECT_EQ(typeOf(path), Type::binary);
}

TEST_F(ExecutableDetection, LowerTests) {
    const std::string macho = write("m", thin64Little, 0644);
    EXPECT_TRUE(QMFileTypeUtils::isMachoBinary(macho, 64));
    // The size is the caller's word and is not measured again: the file has 64 bytes, but 8 is
    // below the minimum of 9.
    EXPECT_FALSE(QMFileTypeUtils::isMachoBinary(macho, 8));  // too small by the given size
    EXPECT_FALSE(QMFileTypeUtils::isMachoBinary(folder / "missing", 64));
    EXPECT_TRUE(QMFileTypeUtils::isBinaryFile(macho, 64, false));  // no suffix
    const std::string named = write("m.txt", thin64Little, 0644);
    // Without the execute flag, a suffix other than "dylib" or "so" rules the file out before it
    // is read; with the flag, the suffix is ignored and the header decides.
    EXPECT_FALSE(QMFileTypeUtils::isBinaryFile(named, 64, false));
    EXPECT_TRUE(QMFileTypeUtils::isBinaryFile(named, 64, true));
    EXPECT_TRUE(QMFileTypeUtils::isSharedLibraryExtension("so"));
    EXPECT_FALSE(QMFileTypeUtils::isSharedLibraryExtension("SO"));
    // A shell suffix still requires the "#!" line, so here the missing file matters.
    EXPECT_FALSE(QMFileTypeUtils::isScriptFile(folder / "missing.sh", 100));
    EXPECT_TRUE(QMFileTypeUtils::isScriptFile(folder / "missing.scpt", 0));  // decided by the suffix alone
}

TEST_F(ExecutableDetection, BinaryReaderReadsValuesAndEndsAtEndOfFile) {
    // Nine bytes: two 4-byte values and one left over, so the third read finds too little and must
    // return none instead of a partly filled value.
    const std::string path = write("values", bytes({1, 0, 0, 0, 2, 0, 0, 0, 3}), 0644);
    auto reader = QMBinaryReader::make(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->read<uint32_t>(), 1u);
    EXPECT_EQ(reader->read<uint32_t>(), 2u);
    EXPECT_EQ(reader->read<uint32_t>(), std::nullopt);  // one byte left
    reader->resetOffset();
    // After the reset the first eight bytes are read again as one value: 1 lands in the low half
    // and 2 in the high half on a little-endian machine.
    EXPECT_EQ(reader->read<uint64_t>(), 0x0000000200000001ull);
    EXPECT_FALSE(QMBinaryReader::make(folder / "missing"));
}

}  // namespace
}  // namespace qm
