#pragma once

#include <memory>

#include "shared/ui/AlertDialogs.h"

class QMessageBox;

namespace qm {

// Shows an alert as a modal message box on the main thread: the title as the
// main text, the informative text under it, a warning or critical icon and
// one "OK". The main queue keeps running while it is up (MainThreadBridge).
// A program with windows installs it with AlertDialogs::setPresenter.
class QtAlertPresenter : public AlertPresenter {
  public:
    void present(const Alert& alert) override;

    // The width every alert's texts are set in: a short text keeps its line,
    // a longer one wraps to it, and the alert is never narrower.
    static constexpr int textWidth = 300;

    // The message box present runs, not yet shown: for the screenshots.
    static std::unique_ptr<QMessageBox> makeMessageBox(const Alert& alert);

    // Gives the box's main and informative texts a column of at least
    // textWidth, as every alert of the product has; called once the icon and
    // both texts are set, since setting them lays the box out anew.
    static void setTextWidth(QMessageBox& box);
};

}  // namespace qm
