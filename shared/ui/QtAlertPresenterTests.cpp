#include "shared/ui/QtAlertPresenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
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
