/*
 * Installs presenters through Scoped and checks which of them receives the alerts sent with
 * show(), and in what form.
 */
#include "shared/ui/AlertDialogs.h"

#include <gtest/gtest.h>

#include "shared/ui/testing/RecordingAlertPresenter.h"

namespace qm {
namespace {

TEST(AlertDialogs, ReachesTheInstalledPresenterAndThePreviousOneAfterwards) {
    auto outer = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped outerScope(outer);
    {
        auto inner = std::make_shared<test::RecordingAlertPresenter>();
        AlertDialogs::Scoped innerScope(inner);
        AlertDialogs::show("Cannot send request", "Request data is empty", AlertStyle::warning);
        EXPECT_EQ(
            inner->alerts(),
            (std::vector<Alert>{{"Cannot send request", "Request data is empty", AlertStyle::warning}}));
    }
    // The inner scope has ended, so this alert must reach the outer presenter. Comparing the whole
    // list also proves that the first alert did not reach it.
    AlertDialogs::show("Title", "Text", AlertStyle::critical);
    EXPECT_EQ(outer->alerts(), (std::vector<Alert>{{"Title", "Text", AlertStyle::critical}}));
}

TEST(AlertDialogs, APrintedAlertIsOneLineOfItsTitleAndItsText) {
    // Declared before the scope because the presenter's function refers to it; locals are
    // destroyed in reverse order, so the presenter is uninstalled first.
    std::vector<std::string> lines;
    AlertDialogs::Scoped printed(
        std::make_shared<PrintedAlertPresenter>([&](const std::string& line) { lines.push_back(line); }));
    AlertDialogs::show("Error uninstalling Quillmark Agent", "Error: busy", AlertStyle::critical);
    EXPECT_EQ(lines, std::vector<std::string>{"Error uninstalling Quillmark Agent: Error: busy"});
}

}  // namespace
}  // namespace qm
