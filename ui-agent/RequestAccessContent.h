#pragma once

#include <QWidget>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qm {
class WrappingLabel;
}  // namespace qm

namespace qm::uiagent {

class RequestAccessContentDataModel;

// What the form's buttons ask of the window that shows it.
class RequestAccessDelegate {
  public:
    virtual ~RequestAccessDelegate() = default;
    virtual void sendRequest() = 0;
    virtual void close() = 0;
};

// The request-access form: what is requested, a reason, an e-mail address
// for the answer, Send and Cancel. It draws itself from its data model on
// every change and writes what the user types back into it; the only logic
// of its own is the e-mail check that enables Send. 626 by 448 pixels
// whatever it shows. Main thread.
class RequestAccessContent : public QWidget {
  public:
    static constexpr int formWidth = 626;
    static constexpr int formHeight = 448;

    // `data` and `delegate` outlive the form.
    RequestAccessContent(RequestAccessContentDataModel& data, int buttonsWidth,
                         RequestAccessDelegate* delegate, QWidget* parent = nullptr);

    QLabel* iconLabel() const { return icon_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* loginAsAdminButton() const { return loginAsAdmin_; }
    QCheckBox* attachFileCopyToggle() const { return attachFileCopy_; }
    QLineEdit* emailField() const { return email_; }
    QPlainTextEdit* messageEditor() const { return message_; }
    QLabel* headerLabel() const { return header_; }
    WrappingLabel* pathLabel() const { return path_; }

  private:
    void refresh();

    RequestAccessContentDataModel& data_;
    RequestAccessDelegate* const delegate_;
    std::string validatedEmail_;
    QLabel* icon_ = nullptr;
    QLabel* header_ = nullptr;
    WrappingLabel* path_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QLineEdit* email_ = nullptr;
    QCheckBox* attachFileCopy_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* loginAsAdmin_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace qm::uiagent
