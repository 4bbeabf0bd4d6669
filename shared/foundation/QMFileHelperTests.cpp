/*
 * Tests the file helper in two groups. The bundle tests are pure text: a table of paths with the
 * innermost and outermost bundle expected for each, and pairs of paths for the prefix comparison.
 * The file tests use real items in a temporary folder for sizes, dates and opening, and install a
 * small fake resolver for aliases, so that no real alias file is needed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shared/foundation/QMAliasFile.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFileHelper.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

TEST(FileHelperBundles, InnermostAndOutermostBundle) {
    struct Case {
        const char* path;
        std::optional<std::string> last;
        std::optional<std::string> first;
    };
    // The rows cover nested bundles, paths outside any bundle, an extension in the wrong case, a
    // name that is nothing but a suffix, doubled and trailing slashes, the bundle itself, a
    // relative path, a bundle suffix followed by another extension, and paths without components.
    const Case cases[] = {
        {"/Applications/Foo.app/Contents/PlugIns/Bar.appex/Contents/MacOS/Bar",
         "/Applications/Foo.app/Contents/PlugIns/Bar.appex", "/Applications/Foo.app"},
        {"/usr/local/bin/tool", std::nullopt, std::nullopt},
        {"/Library/Extensions/X.kext/Contents/MacOS/X", "/Library/Extensions/X.kext",
         "/Library/Extensions/X.kext"},
        {"/Applications/Foo.APP/Contents/MacOS/Foo", std::nullopt, std::nullopt},
        {"/Applications/.app/x", std::nullopt, std::nullopt},
        {"//Applications//Foo.app/", "/Applications/Foo.app", "/Applications/Foo.app"},
        {"/Applications/Foo.app", "/Applications/Foo.app", "/Applications/Foo.app"},
        {"Apps/Foo.app/x", "/Apps/Foo.app", "/Apps/Foo.app"},
        {"/S/A.framework/Versions/A/Helpers/B.loginPlugin/C.compareToolSupport/x",
         "/S/A.framework/Versions/A/Helpers/B.loginPlugin/C.compareToolSupport", "/S/A.framework"},
        {"/Applications/Foo.app.zip", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMFileHelper::substringToLastBundle(c.path), c.last) << c.path;
        EXPECT_EQ(QMFileHelper::substringToFirstBundle(c.path), c.first) << c.path;
        // The expectation is derived from `first`: a path counts as in a bundle exactly when an
        // outermost one is found, and the file's mode plays no part.
        EXPECT_EQ(QMFileHelper::isExecutableInBundle(c.path), c.first.has_value()) << c.path;
    }
}

TEST(FileHelperBundles, SameRootBundleIsAPlainPrefixTest) {
    EXPECT_TRUE(QMFileHelper::isInSameRootBundle("/Applications/Foo.app/Contents/MacOS/Foo",
                                                 "/Applications/Foo.app/Contents/Resources/x"));
    // "Foo.app2" is a different folder, but its path begins with the text "/Applications/Foo.app",
    // and that is all the comparison looks at.
    EXPECT_TRUE(QMFileHelper::isInSameRootBundle("/Applications/Foo.app/Contents/MacOS/Foo",
                                                 "/Applications/Foo.app2/x"));
    EXPECT_FALSE(QMFileHelper::isInSameRootBundle("/Applications/Foo.app/x", "/Applications/foo.app/x"));
    EXPECT_FALSE(QMFileHelper::isInSameRootBundle("/usr/bin/tool", "/usr/bin/tool"));
}

TEST(FileHelperFiles, SizesDatesAndOpening) {
    test::TemporaryDirectory folder;
    const std::string file = folder / "data";
    std::ofstream(file) << "12345";
    EXPECT_EQ(QMFileHelper::sizeForFile(file), 5);
    EXPECT_THROW(QMFileHelper::sizeForFile(folder / "missing"), QMFileError);

    // A birth time only where the file system keeps one; never a made-up one.
    if (const auto created = QMFileHelper::creationDateForFile(file)) {
        // This comparison must run before utimensat below moves the modification time into the
        // past, which would put it well before the creation time.
        const auto written = QMFileHelper::modificationDateForFile(file);
        ASSERT_TRUE(written);
        EXPECT_LE(*created, *written + std::chrono::seconds(1));
    }
    // A missing file gives no date here, whereas asking for its size throws.
    EXPECT_FALSE(QMFileHelper::modificationDateForFile(folder / "missing"));
    EXPECT_FALSE(QMFileHelper::creationDateForFile(folder / "missing"));

    // A time that no write could have left by chance, with nanoseconds, and
    // another access time, so that a lost fraction or a wrong field shows.
    const timespec known{1'600'000'000, 123'456'789};
    // utimensat takes the access time first and the modification time second, so `known` has to be
    // the second entry for the check below to find it.
    const timespec times[2] = {{1'500'000'000, 987'654'321}, known};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(QMFileHelper::modificationDateForFile(file),
              std::chrono::system_clock::time_point(std::chrono::seconds(known.tv_sec) +
                                                    std::chrono::nanoseconds(known.tv_nsec)));

    EXPECT_TRUE(QMFileHelper::isAbleToOpen(file));
    EXPECT_FALSE(QMFileHelper::isAbleToOpen(folder / "missing"));
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_TRUE(QMFileHelper::isAbleToOpen(pipe));  // and does not wait for a writer
}

// A resolver that needs no disk: "/broken" fails with EIO, "/alias" is an alias and other paths
// are not. Its target is the same for any argument, so only the isAliasFile answer keeps "/plain"
// from resolving to "/target".
class OneAlias final : public QMAliasResolver {
  public:
    bool isAliasFile(const std::string& path) const override {
        if (path == "/broken") throw QMFileError(EIO);
        return path == "/alias";
    }
    std::string resolveAliasFile(const std::string&) const override { return "/target"; }
};

TEST(FileHelperFiles, AliasesResolveThroughTheInstalledResolver) {
    EXPECT_EQ(QMFileHelper::resolveAlias("/alias"), std::nullopt);  // this system keeps no aliases
    // From here on the fake answers, so the expectation above, which relies on the default
    // resolver, has to come first.
    const ScopedAliasResolver aliases(std::make_shared<OneAlias>());
    EXPECT_EQ(QMFileHelper::resolveAlias("/alias"), "/target");
    EXPECT_EQ(QMFileHelper::resolveAlias("/plain"), std::nullopt);
    // The error thrown by isAliasFile must reach the caller and not be turned into "not an alias".
    EXPECT_THROW(QMFileHelper::resolveAlias("/broken"), QMFileError);
}

}  // namespace
}  // namespace qm
