#pragma once

#include <memory>

#include "platform/ui/AlertText.h"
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

    // The narrowest column an alert's texts are set in; a text wider than
    // it widens the column up to AlertText::maximumWidth.
    static constexpr int textWidth = AlertText::minimumWidth;

    // The message box present runs, not yet shown: for the screenshots.
    static std::unique_ptr<QMessageBox> makeMessageBox(const Alert& alert);

    // Sets the box's main and informative texts as every alert of the
    // product has them (AlertText): a sentence that fits the usual width on
    // a line of its own, a quoted path and a number never broken off, in a
    // column of at least textWidth; called once the icon and both texts are
    // set, since setting them lays the box out anew.
    static void setTextWidth(QMessageBox& box);
};

}  // namespace qm
