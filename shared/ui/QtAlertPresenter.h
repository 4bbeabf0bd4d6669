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

    // The message box present runs, not yet shown: for the screenshots.
    static std::unique_ptr<QMessageBox> makeMessageBox(const Alert& alert);
};

}  // namespace qm
