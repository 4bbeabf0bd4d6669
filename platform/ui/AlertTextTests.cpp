#include "platform/ui/AlertText.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "platform/ui/testing/QtTestApplication.h"

namespace qm {
namespace {

// An alert's words are the text's own; the line breaks between sentences,
// the joiners in quoted texts and before numbers and the no-break space
// before a wrapping sentence's last word are layout, read as the blanks they
// stand for, and setting a text twice changes nothing.
TEST(AlertText, KeepsTheWordsAndSetsSentencesQuotesAndNumbersWhole) {
    test::testApplication();
    const QFont font = QApplication::font();
    const QString joiner(QChar(0x2060));
    const QString breakOpportunity(QChar(0x200B));
    const QString noBreak(QChar(0x00A0));
    const struct {
        QString text;
        QString shown;
    } cases[] = {
        {"Request data is empty", "Request data is empty"},
        {"Error occured while updating Quillmark application",
         "Error occured while updating Quillmark application"},
        {"Quillmark cannot run outside '/Applications' folder. Please move Quillmark to '/Applications' "
         "folder",
         "Quillmark cannot run outside '" + joiner + "/" + joiner +
             "Applications' folder.\nPlease move Quillmark "
             "to '" +
             joiner + "/" + joiner + "Applications' folder"},
        {"'127.0.0.1' Bad status code received from server 500.", "'" + joiner + "127." + joiner + "0." +
                                                                      joiner + "0." + joiner +
                                                                      "1' Bad status code received from "
                                                                      "server " +
                                                                      joiner + "500."},
        // A quoted text wider than a line may break where it must.
        {"'" + QString(40, 'x') + "/" + QString(40, 'y') + "' is long",
         "'" + QString(40, 'x') + "/" + QString(40, 'y') + "' is" + noBreak + "long"},
        // A piece of a word wider than a line may break after any character.
        {"Cannot read '/" + QString(120, 'a') + "' now",
         "Cannot read '/" + QString("a" + breakOpportunity).repeated(120) + "'" + noBreak + "now"},
        // A sentence that wraps keeps its last word beside the one before.
        {"Quillmark successfully saved System Logs to user desktop folder. Please send this logs to "
         "Quillmark Tandrel for further investigation.",
         "Quillmark successfully saved System Logs to user desktop" + noBreak +
             "folder.\nPlease send this logs to Quillmark Tandrel for further" + noBreak + "investigation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString shown = AlertText::shown(c.text, font);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(AlertText::asRead(shown), c.text);
        EXPECT_EQ(AlertText::shown(shown, font), shown) << "shown twice, the same";
    }
}

}  // namespace
}  // namespace qm
