/*
 * Drives one reusable window through show, send and close. Showing stores the item and fills the
 * data model, whose observers redraw the form; the form's buttons come back through sendRequest
 * and close. A send copies the item and the typed values, hands them to the delegate and queues a
 * close on the main queue. Closing drops the item and empties the model, so the next send needs
 * another show first.
 */
#include "ui-agent/RequestAccessWindow.h"

#include <QVBoxLayout>
#include <QWidget>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/Logger.h"
#include "shared/ui/AlertDialogs.h"
#include "shared/ui/NSWindowCloseButtonOnly.h"
#include "shared/ui/QMWindowHelpers.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {

RequestAccessWindow::RequestAccessWindow()
    : window_(std::make_unique<NSWindowCloseButtonOnly>(Qt::WindowStaysOnTopHint)),
      self_(std::make_shared<RequestAccessWindow*>(this)) {
    window_->setObjectName("requestAccessWindow");
    window_->setWindowTitle("");
    // Closing only hides it, and never ends the program.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    content_ = new RequestAccessContent(data_, buttonsWidth, this);
    // Adding the form to the layout makes it a child of window_, which deletes it.
    layout->addWidget(content_);
    window_->setFixedSize(RequestAccessContent::formWidth, RequestAccessContent::formHeight);
}

// A close queued by sendRequest may still be waiting. Nulling the pointer, and then releasing
// self_, makes that close do nothing.
RequestAccessWindow::~RequestAccessWindow() {
    *self_ = nullptr;
}

void RequestAccessWindow::show(const NotificationFileInfo& fileInfo, AccessType accessType) {
    currentFileInfo_ = fileInfo;
    data_.setMessage("");
    data_.setEmail(SessionStorage::shared()->uiAgentSettings().requestEmail);
    switch (accessType) {
        case AccessType::application:
            // Cleared rather than left alone, since an earlier elevation may have put its path
            // here.
            data_.setApplicationPath("");
            data_.setRequestHeader("Request to Run a New Program");
            break;
        case AccessType::file:
            data_.setApplicationPath("");
            data_.setRequestHeader("Request to Access a File");
            break;
        case AccessType::directory:
            data_.setApplicationPath("");
            data_.setRequestHeader("Request to Access a Directory");
            break;
        case AccessType::elevation:
            data_.setApplicationPath(fileInfo.fullPath());
            data_.setRequestHeader("Request to Elevate an Application");
            break;
    }
    // Shown first: the frame the window system adds is known only then,
    // and the centring is of the whole frame.
    window_->show();
    setPositionToCenter(*window_);
    bringToFront(*window_);
}

void RequestAccessWindow::sendRequest() {
    // True before the first show and after a close. The window stays open and nothing is queued
    // but the alert.
    if (!currentFileInfo_) {
        Logger::shared()->error("Request Access: Cannot send request. File information not available.");
        DispatchQueue::main().async(
            [] { AlertDialogs::show("Cannot send request", "Request data is empty", AlertStyle::critical); });
        return;
    }
    // Copies, so the values stay whole even if a delegate call leads to close, which resets their
    // sources.
    const NotificationFileInfo fileInfo = *currentFileInfo_;
    const std::string message = data_.message();
    const std::string email = data_.email();
    const bool attachFileCopy = data_.attachFileCopy();
    Logger::shared()->debug("Request Access: Sending request. message: " + message + ", email: " + email +
                            ", attachFileCopy: " + (attachFileCopy ? "true" : "false"));
    // A delegate that is gone is skipped, and the window still closes.
    if (auto delegate = delegate_.lock())
        delegate->sendRequestAccess(fileInfo, email, message, attachFileCopy);
    if (auto delegate = delegate_.lock()) delegate->doNotShow(fileInfo.fullPath(), fileInfo);
    // After the click that sent it is over.
    DispatchQueue::main().async([self = std::weak_ptr<RequestAccessWindow*>(self_)] {
        if (auto window = self.lock(); window && *window) (*window)->close();
    });
}

void RequestAccessWindow::close() {
    currentFileInfo_.reset();
    data_.reset();
    window_->hide();
}

}  // namespace qm::uiagent
