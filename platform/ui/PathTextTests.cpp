#include "platform/ui/PathText.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTextLayout>
#include <QTextOption>

#include "platform/ui/AlertText.h"
#include "platform/ui/testing/QtTestApplication.h"

namespace qm {
namespace {

// Qt's middle elision cut into a file's name as readily as into its
// folders ("/Users/ann/L…l Number 149"): the name keeps its room whole and
// the folders give way, down to "…/" and the name; only a name that alone
// does not fit is elided itself.
TEST(PathText, ElidesTheFoldersBeforeTheName) {
    test::testApplication();
    const QFontMetricsF metrics(QApplication::font());
    const QString ellipsis(PathText::ellipsis);
    const QString deep = "/Users/ann/Library/Application Support/Example Vendor/Nested/Tool Number 149";
    const QString folder = "/Users/ann/Library/Application Support/Quarterly Reports/";
    const struct {
        const char* name;
        QString path;
        qreal width;
        QString shown;  // empty: checked by its parts below
        QString endsWith;
        bool nameElided;
    } cases[] = {
        {"fits", "/bin/ls", 200, "/bin/ls", "/bin/ls", false},
        {"room for some folders",
         deep,
         metrics.horizontalAdvance("/Users/ann/…/Tool Number 149"),
         {},
         "…/Tool Number 149",
         false},
        {"room for the name alone", deep, PathText::nameWidth(deep, metrics), ellipsis + "/Tool Number 149",
         "/Tool Number 149", false},
        {"a folder's path names the folder",
         folder,
         metrics.horizontalAdvance("/Users/…/Quarterly Reports/"),
         {},
         "…/Quarterly Reports/",
         false},
        {"no room for the name", deep, metrics.horizontalAdvance("Tool Num"), {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shown = PathText::elided(c.path, metrics, c.width);
        EXPECT_LE(metrics.horizontalAdvance(shown), c.width) << shown.toStdString();
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(shown, c.shown);
        }
        if (c.nameElided) {
            EXPECT_TRUE(shown.contains(PathText::ellipsis)) << shown.toStdString();
            EXPECT_FALSE(shown.contains('/')) << "the name alone, elided: " << shown.toStdString();
        } else {
            EXPECT_TRUE(shown.endsWith(c.endsWith)) << shown.toStdString();
        }
    }
}

// Laid out by a layout that breaks between words, a path set by `wrappable`
// breaks only after a "/", reads and copies as the path, and its widest piece
// is the widest name with its "/".
TEST(PathText, AWrappablePathBreaksOnlyAfterASlash) {
    test::testApplication();
    const QFont font = QApplication::font();
    const QFontMetricsF metrics(font);
    const QString path = "/Applications/Disk Tools/Partition-Editor (Beta).app/Contents/MacOS/Tool Number 3";
    const QString shown = PathText::wrappable(path);
    EXPECT_EQ(AlertText::asRead(shown), path);
    EXPECT_FALSE(shown.contains(' '));
    EXPECT_EQ(AlertText::asRead(PathText::wrappable(path, false)), path);
    EXPECT_FALSE(PathText::wrappable(path, false).contains(QChar(0x2060)))
        << "a text a user copies keeps no joiner";
    EXPECT_DOUBLE_EQ(PathText::widestPiece(path, metrics),
                     metrics.horizontalAdvance("Partition-Editor (Beta).app/"));

    for (const qreal width : {PathText::widestPiece(path, metrics), qreal{260}, qreal{400}}) {
        SCOPED_TRACE(width);
        QTextLayout layout(shown, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(width);
        layout.endLayout();
        ASSERT_GT(layout.lineCount(), 1);
        for (int index = 0; index + 1 < layout.lineCount(); ++index) {
            const QTextLine line = layout.lineAt(index);
            const QString text = AlertText::asRead(shown.mid(line.textStart(), line.textLength()));
            EXPECT_TRUE(text.endsWith('/')) << text.toStdString();
        }
    }
}

}  // namespace
}  // namespace qm
