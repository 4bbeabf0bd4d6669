#include "shared/ui/QtAlertPresenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"

namespace qm {
namespace {

// The alert blocks its caller in a modal loop that keeps serving the main
// queue: a block queued meanwhile sees the box, as a user would, and presses
// "OK", after which the caller goes on.
TEST(QtAlertPresenter, ShowsAModalBoxThatReturnsOnOKWhileTheMainQueueRuns) {
    test::testApplication();
    AlertDialogs::Scoped scope(std::make_shared<QtAlertPresenter>());
    struct Seen {
        QString text, informative;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;
        bool modal = false;
    } seen;
    std::function<void()> pressOK = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {  // not up yet: look again on the next turn
            DispatchQueue::main().async(pressOK);
            return;
        }
        seen = {box->text(), box->informativeText(), box->icon(), {}, box->isModal()};
        for (auto* button : box->buttons()) seen.buttons << button->text();
        box->buttons().front()->click();
    };
    DispatchQueue::main().async(pressOK);
    AlertDialogs::show("Cannot send request", "Request data is empty", AlertStyle::critical);
    EXPECT_EQ(seen.text, "Cannot send request");
    EXPECT_EQ(seen.informative, "Request data is empty");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QStringList{"OK"});
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(QtAlertPresenter::makeMessageBox({"t", "i", AlertStyle::warning})->icon(),
              QMessageBox::Warning);
    EXPECT_EQ(QtAlertPresenter::makeMessageBox({"t", "i", AlertStyle::informational})->icon(),
              QMessageBox::Information);
}

// The box once took the width of its title's one line, and the informative
// text wrapped into that column a few words a line; then a fixed 300 px
// column left the last word of a 315-382 px sentence alone on a line. The
// column is as wide as the longest sentence up to the usual alert width: a
// text that fits keeps its line, a longer one gives each sentence its own,
// and only a sentence wider than the width wraps.
TEST(QtAlertPresenter, ASentenceThatFitsTheUsualWidthKeepsItsLine) {
    test::testApplication();
    const auto lines = [](const QLabel& label) {
        const QFontMetrics metrics(label.font());
        const QRect text =
            metrics.boundingRect(QRect(0, 0, label.width(), 100000), Qt::TextWordWrap, label.text());
        return text.height() / metrics.lineSpacing();
    };
    const struct {
        Alert alert;
        int informativeLines;  // 0: more than two
        int least, most;       // the column's width
    } cases[] = {
        {{"Reboot required", "Reboot required to complete updating Quillmark Agent",
          AlertStyle::informational},
         1,
         301,
         400},
        {{"Update failed", "Error occured while updating Quillmark application", AlertStyle::critical},
         1,
         301,
         400},
        {{"Error", "Done.", AlertStyle::warning}, 1, 300, 300},
        {{"Group Key Error", "Provided Group Key is invalid. Please enter valid Group Key",
          AlertStyle::critical},
         1,
         301,
         400},
        {{"Error running Quillmark",
          "Quillmark cannot run outside '/Applications' folder. Please move Quillmark to '/Applications' "
          "folder",
          AlertStyle::critical},
         2,
         301,
         400},
        {{"A title long enough that it does not fit on one line of the alert's width",
          "And an informative text long enough that it takes more than two lines of that width, since "
          "it goes on and on about nothing at all for a good while.",
          AlertStyle::warning},
         0,
         400,
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert.title);
        const auto box = QtAlertPresenter::makeMessageBox(c.alert);
        box->show();
        ASSERT_TRUE(test::runEventsUntil([&] { return box->isVisible(); }));
        const auto* title = box->findChild<QLabel*>("qt_msgbox_label");
        const auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(title, nullptr);
        ASSERT_NE(informative, nullptr);
        EXPECT_GE(box->width(), QtAlertPresenter::textWidth);
        EXPECT_EQ(informative->width(), title->width());
        EXPECT_GE(informative->width(), c.least);
        EXPECT_LE(informative->width(), c.most);
        if (c.informativeLines == 0) {
            EXPECT_GT(lines(*title), 1);
            EXPECT_GT(lines(*informative), 2);
        } else {
            EXPECT_EQ(lines(*title), 1);
            EXPECT_EQ(lines(*informative), c.informativeLines);
        }
        EXPECT_EQ(AlertText::asRead(informative->text()).toStdString(), c.alert.informativeText);
        // A screen reader reads the words, not the joiners and breaks that set them.
        for (const auto* label : {title, informative}) {
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(const_cast<QLabel*>(label));
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(read->text(QAccessible::Name), AlertText::asRead(label->text()));
        }
        EXPECT_THAT(
            test::checkScreenshot(*box, "alert-text-width", {c.alert.title, c.alert.informativeText, "OK"},
                                  test::screenshotCheckFixtureFolder())
                .problems,
            ::testing::IsEmpty());
    }
}

// A word wider than the usual width (a path of one long name) once stretched
// the box to the screen's width and ran past its edge: it wraps inside the
// column instead, at its slashes where it has them.
TEST(QtAlertPresenter, AWordWiderThanTheColumnWrapsInsideIt) {
    test::testApplication();
    const std::string name(120, 'a');
    const std::string texts[] = {
        "Cannot read '/" + name + "' now",
        "Cannot read " + name + name,
        "Cannot read '/Users/" + name + "/" + name + "/x' now",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto box = QtAlertPresenter::makeMessageBox({"Error", text, AlertStyle::critical});
        box->show();
        ASSERT_TRUE(test::runEventsUntil([&] { return box->isVisible(); }));
        const auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(informative, nullptr);
        EXPECT_LE(informative->width(), AlertText::maximumWidth);
        EXPECT_LE(informative->sizeHint().width(), AlertText::maximumWidth);
        EXPECT_EQ(AlertText::asRead(informative->text()).toStdString(), text);
        EXPECT_THAT(test::checkScreenshot(*box, "alert-long-word", {"Error", text, "OK"},
                                          test::screenshotCheckFixtureFolder())
                        .problems,
                    ::testing::IsEmpty());
    }
}

TEST(QtAlertPresenter, Screenshot) {
    test::testApplication();
    const auto box = QtAlertPresenter::makeMessageBox(
        {"Cannot send request", "Request data is empty", AlertStyle::critical});
    box->show();
    ASSERT_TRUE(test::runEventsUntil([&] { return box->isVisible(); }));
    EXPECT_THAT(test::checkScreenshot(*box, "alert-cannot-send-request",
                                      {"Cannot send request", "Request data is empty", "OK"})
                    .problems,
                ::testing::IsEmpty());
}

}  // namespace
}  // namespace qm
