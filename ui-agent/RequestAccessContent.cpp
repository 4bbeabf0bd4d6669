/*
 * Lays out a form of fixed size once, then keeps its widgets and the data model in step. Edits
 * travel from widget signals to the model's setters; refresh, run at the end of construction and
 * as the model's observer, carries values back and settles what is visible and whether sending is
 * possible. Because the two directions meet, refresh writes to the text fields only when they
 * differ from the model. The buttons go to the delegate, and do nothing when it is null.
 */
#include "ui-agent/RequestAccessContent.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/ui/IconArea.h"
#include "platform/ui/WindowStyle.h"
#include "platform/ui/WrappingLabel.h"
#include "shared/foundation/QMTextValidation.h"
#include "ui-agent/RequestAccessContentDataModel.h"

namespace qm::uiagent {

namespace {

// The margins, the icon and one gap take 2 * 16 + 156 + 8 = 196 pixels of formWidth. The titles
// are measured at the remainder, so layout changes must go through these constants or the computed
// heights no longer fit.
constexpr int kMargin = 16;
constexpr int kRowSpacing = 8;
constexpr int kIconSide = 156;
// Beside the icon, the header and the path have the rest of the width.
constexpr int kTitlesWidth = RequestAccessContent::formWidth - 2 * kMargin - kIconSide - kRowSpacing;
// A 1-pixel frame inside the field's edge, in a thick translucent grey.
constexpr const char* kFieldBorder = "border: 1px solid rgba(120, 120, 128, 0.45);";

// The label has no parent until a layout takes it, so the caller must add it to one.
QLabel* wrappedText(const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    // The form's width is fixed, so each text's lines are known: it gets
    // all of them, and the reason editor gives up the room.
    label->setFixedHeight(label->heightForWidth(RequestAccessContent::formWidth - 2 * kMargin));
    return label;
}

}  // namespace

RequestAccessContent::RequestAccessContent(RequestAccessContentDataModel& data, int buttonsWidth,
                                           RequestAccessDelegate* delegate, QWidget* parent)
    : QWidget(parent), data_(data), delegate_(delegate) {
    setFixedSize(formWidth, formHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(kRowSpacing);

    auto* top = new QHBoxLayout;
    top->setSpacing(kRowSpacing);
    icon_ = applicationIconArea(kIconSide);
    top->addWidget(icon_, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(kRowSpacing);
    titles->addSpacing(8);
    header_ = new QLabel;
    header_->setObjectName("requestHeader");
    header_->setFont(WindowStyle::font(26, QFont::Medium));
    header_->setWordWrap(true);
    // The title comes from the model; without this Qt would guess the format and could render
    // markup in it.
    header_->setTextFormat(Qt::PlainText);
    titles->addWidget(header_);
    path_ = new WrappingLabel;
    path_->setObjectName("applicationPath");
    path_->setIsPath(true);
    titles->addWidget(path_);
    titles->setAlignment(Qt::AlignTop);
    top->addLayout(titles, 1);
    column->addLayout(top);

    column->addWidget(wrappedText(
        "To help cybersecurity professionals process your request, please outline a reason for your "
        "request and any information that may help them process the request. (Optional)"));
    message_ = new QPlainTextEdit;
    message_->setObjectName("message");
    message_->setFont(WindowStyle::font(13, QFont::Normal));
    message_->setStyleSheet(QString("QPlainTextEdit { %1 }").arg(kFieldBorder));
    // The only stretching item in the column, so it absorbs whatever height a long title or a
    // hidden path takes or frees.
    column->addWidget(message_, 1);
    column->addWidget(
        wrappedText("Please enter your email address to receive a notification once your request has "
                    "been processed. (Optional)"));
    email_ = new QLineEdit;
    email_->setObjectName("email");
    email_->setPlaceholderText("");
    email_->setStyleSheet(QString("QLineEdit { %1 padding: 2px; }").arg(kFieldBorder));
    column->addWidget(email_);
    attachFileCopy_ = new QCheckBox("Attach a copy of the file with the request");
    attachFileCopy_->setObjectName("attachFileCopy");
    column->addWidget(attachFileCopy_);
    column->addSpacing(4);

    auto* buttons = new QHBoxLayout;
    const auto makeButton = [&](const char* title, const char* name) {
        auto* button = new QPushButton(title);
        button->setObjectName(name);
        button->setFixedWidth(buttonsWidth);
        // In a dialog, Enter in the address field would otherwise press an auto-default button.
        button->setAutoDefault(false);
        return button;
    };
    send_ = makeButton("Send a request", "send");
    loginAsAdmin_ = makeButton("Login as Admin", "loginAsAdmin");
    cancel_ = makeButton("Cancel", "cancel");
    buttons->addWidget(send_, 0, Qt::AlignVCenter);
    // Equal stretches centre the middle button's space, and still hold the outer two at the edges
    // when it is hidden.
    buttons->addStretch(1);
    buttons->addWidget(loginAsAdmin_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(cancel_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);

    connect(send_, &QPushButton::clicked, this, [this] {
        if (delegate_ != nullptr) delegate_->sendRequest();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (delegate_ != nullptr) delegate_->close();
    });
    connect(loginAsAdmin_, &QPushButton::clicked, this, [this] {
        if (delegate_ != nullptr) delegate_->close();
    });
    connect(message_, &QPlainTextEdit::textChanged, this,
            [this] { data_.setMessage(message_->toPlainText().toStdString()); });
    connect(email_, &QLineEdit::textChanged, this,
            [this](const QString& text) { data_.setEmail(text.toStdString()); });
    connect(attachFileCopy_, &QCheckBox::toggled, this, [this](bool on) { data_.setAttachFileCopy(on); });

    // Comes last because refresh touches widgets created throughout the constructor.
    data_.addObserver([this] { refresh(); });
    refresh();
}

void RequestAccessContent::refresh() {
    // Checked on every change of the address, whoever made it.
    if (data_.email() != validatedEmail_) {
        // Stored before the setter below runs: should that setter notify observers, the nested
        // refresh finds the address already checked and does not validate again.
        validatedEmail_ = data_.email();
        // An empty address counts as valid, since the field is optional.
        data_.setIsEmailAddressValidated(validatedEmail_.empty() ||
                                         QMTextValidation::validateEmail(validatedEmail_));
    }
    // A title that wraps takes its last two words to its second line
    // together: "Application" alone there read as forgotten.
    QString header = QString::fromStdString(data_.requestHeader());
    // In "Open Tool App" the last space is at index 9 and becomes non-breaking, so "Tool App"
    // wraps as one. The test also skips -1, for no space, and a leading space at 0.
    if (const qsizetype last = header.lastIndexOf(' '); last > 0) header[last] = QChar(QChar::Nbsp);
    header_->setText(header);
    path_->setText(QString::fromStdString(data_.applicationPath()));
    // Measured after setText, as the height depends on the new text. Qt may answer -1 for no
    // height, which is not a valid fixed height.
    header_->setFixedHeight(std::max(0, header_->heightForWidth(kTitlesWidth)));
    path_->setFixedHeight(path_->requiredHeight(kTitlesWidth));
    path_->setVisible(!data_.applicationPath().empty());
    // While the user types, the model already holds the same text and this is skipped. Setting it
    // anyway would send the cursor to the start and drop the undo history.
    if (message_->toPlainText().toStdString() != data_.message())
        message_->setPlainText(QString::fromStdString(data_.message()));
    // Likewise, setText would move the cursor to the end during an edit in the middle.
    if (email_->text().toStdString() != data_.email()) email_->setText(QString::fromStdString(data_.email()));
    // Needs no comparison, as toggled fires only on a real change. Hiding the box below leaves its
    // checked state alone.
    attachFileCopy_->setChecked(data_.attachFileCopy());
    attachFileCopy_->setVisible(!data_.isAttachFileCopyCheckboxHidden());
    loginAsAdmin_->setVisible(!data_.isLoginAsAdminButtonHidden());
    // Reads the flag updated at the top of this pass, so validation has to come first.
    send_->setEnabled(data_.isEmailAddressValidated());
}

}  // namespace qm::uiagent
