#include "app/widgets/GroupKeyWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/widgets/AppFonts.h"
#include "app/widgets/SpinningProgressIndicator.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ui/IconArea.h"
#include "shared/base/Logger.h"
#include "shared/ui/AlertDialogs.h"
#include "shared/ui/QMWindowHelpers.h"
#include "shared/ui/QtAlertPresenter.h"

namespace qm::app {

namespace {

QPushButton* formButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedWidth(GroupKeyWindow::buttonsWidth);
    // Neither button answers Return: the key is sent only by a click.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// The columns of a picture, from its left edge, where it is wholly clear: the
// icon's art leaves a little room around its shape.
int clearColumnsOnTheLeft(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) != 0) return x;
    return 0;
}

// The rows between the top of a label and the top of its letters.
int roomAboveLetters(const QLabel& label) {
    // Drawn as the label draws it, since hinting moves the letters' tops.
    const QFontMetrics metrics(label.font());
    QImage image(metrics.horizontalAdvance(label.text()) + 2, label.sizeHint().height(),
                 QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(label.font());
    painter.drawText(QRect(0, 0, image.width(), image.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     label.text());
    painter.end();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return y;
    return 0;
}

}  // namespace

GroupKeyWindow::GroupKeyWindow(std::weak_ptr<GroupKeyWindowDelegate> delegate, Actions actions)
    : QWidget(nullptr,
              Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint),
      delegate_(std::move(delegate)),
      actions_(std::move(actions)) {
    setWindowTitle(QString());
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* row = new QHBoxLayout(this);
    row->setSizeConstraint(QLayout::SetFixedSize);
    row->setSpacing(standardMargin);

    QLabel* icon = applicationIconArea(iconSize, this);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto* column = new QWidget(this);
    column->setFixedWidth(columnWidth);
    auto* form = new QVBoxLayout(column);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("Group Key"), column);
    title->setFont(appFont(26, QFont::Bold));
    form->addWidget(title);
    form->addSpacing(8);

    field_ = new QLineEdit(column);
    field_->setPlaceholderText(QStringLiteral("Enter Group Key"));
    form->addWidget(field_);

    auto* actionsRow = new QHBoxLayout();
    actionsRow->setContentsMargins(0, 0, 0, 0);
    progressRow_ = new QWidget(column);
    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(0);
    spinner_ = new SpinningProgressIndicator(progressRow_);
    progress->addWidget(spinner_, 0, Qt::AlignVCenter);
    progress->addSpacing(8);
    progress->addWidget(new QLabel(QStringLiteral("Checking..."), progressRow_));
    // Hidden but keeping its place, so nothing moves when it shows.
    QSizePolicy keepPlace = progressRow_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    progressRow_->setSizePolicy(keepPlace);
    progressRow_->setVisible(false);
    actionsRow->addWidget(progressRow_, 0, Qt::AlignVCenter);
    actionsRow->addStretch(1);

    cancel_ = formButton(QStringLiteral("Cancel"), column);
    enter_ = formButton(QStringLiteral("Enter"), column);
    enter_->setObjectName(QStringLiteral("enter"));
    // Filled with the tint exactly (the style would shade a palette colour),
    // white on it; while a registration runs, the tint faded into the window
    // and a paler label, so that a user sees it cannot be pressed.
    const QColor tint = enterButtonTint();
    const QColor faded = enterButtonFadedTint(palette().color(QPalette::Window));
    enter_->setStyleSheet(
        QStringLiteral("QPushButton#enter { background-color: %1; color: white; border: 1px "
                       "solid %2; border-radius: 5px; padding: 3px 6px; }"
                       "QPushButton#enter:pressed { background-color: %2; }"
                       "QPushButton#enter:disabled { background-color: %3; color: "
                       "rgba(255, 255, 255, 200); border-color: %3; }")
            .arg(tint.name(), tint.darker(120).name(), faded.name()));
    enter_->setMinimumHeight(cancel_->sizeHint().height());
    actionsRow->addWidget(cancel_, 0, Qt::AlignVCenter);
    actionsRow->addWidget(enter_, 0, Qt::AlignVCenter);
    auto* actionsHolder = new QWidget(column);
    actionsHolder->setMinimumHeight(30);
    actionsHolder->setLayout(actionsRow);
    form->addWidget(actionsHolder);
    form->addSpacing(3);

    row->addWidget(column, 0, Qt::AlignVCenter);

    // The standard margin between the edges and what a user sees: the icon's
    // shape, the title's letters, the buttons' frames, not the room around
    // them (the icon art's clear border, the title line's room above its
    // letters, the spacer under the buttons and their row's room around
    // them).
    const int buttonsHeight = std::max(cancel_->sizeHint().height(), enter_->minimumHeight());
    const int rowRoom = actionsHolder->minimumHeight() - buttonsHeight;
    const int belowButtons = 3 + (rowRoom > 0 ? rowRoom - rowRoom / 2 : 0);
    row->setContentsMargins(standardMargin - clearColumnsOnTheLeft(icon->pixmap()),
                            std::max(0, standardMargin - roomAboveLetters(*title)), standardMargin,
                            std::max(0, standardMargin - belowButtons));

    connect(cancel_, &QPushButton::clicked, this, [this] { closeGroupKeyWindow(); });
    connect(enter_, &QPushButton::clicked, this, [this] { enterPressed(); });
}

QColor GroupKeyWindow::enterButtonTint() {
    return QColor::fromRgbF(enterButtonRed, enterButtonGreen, enterButtonBlue, 1.0);
}

QColor GroupKeyWindow::enterButtonFadedTint(const QColor& window) {
    const QColor tint = enterButtonTint();
    constexpr double shown = 0.4;
    const auto mix = [](double over, double under) { return over * shown + under * (1 - shown); };
    return QColor::fromRgbF(mix(tint.redF(), window.redF()), mix(tint.greenF(), window.greenF()),
                            mix(tint.blueF(), window.blueF()), 1.0);
}

void GroupKeyWindow::showWindow() {
    adjustSize();
    setPositionToCenter(*this);
    bringToFront(*this);
}

std::unique_ptr<QMessageBox> GroupKeyWindow::makeCloseConfirmation() {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Warning);
    box->setText(QStringLiteral("No Group Key"));
    box->setInformativeText(QStringLiteral(
        "Quillmark will not start until Group Key is entered. Do you want to close the application?"));
    box->setTextFormat(Qt::PlainText);
    QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::ApplicationModal);
    QtAlertPresenter::setTextWidth(*box);
    return box;
}

void GroupKeyWindow::closeGroupKeyWindow() {
    close();
}

void GroupKeyWindow::closeEvent(QCloseEvent* event) {
    // The window never closes this way: it only asks whether to quit.
    event->ignore();
    if (!closeButtonEnabled_) return;
    bool quit = false;
    if (actions_.confirmClose) {
        quit = actions_.confirmClose();
    } else {
        const auto box = makeCloseConfirmation();
        box->exec();
        quit = box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
    }
    if (!quit) return;
    if (actions_.terminate)
        actions_.terminate();
    else
        QApplication::quit();
}

void GroupKeyWindow::setVerifyInProgress(bool inProgress) {
    verifyInProgress_ = inProgress;
    progressRow_->setVisible(inProgress);
    cancel_->setEnabled(!inProgress);
    enter_->setEnabled(!inProgress);
}

void GroupKeyWindow::enterPressed() {
    setVerifyInProgress(true);
    // The text exactly as typed, an empty one too: the server judges it.
    verifyGroupKey(field_->text().toStdString());
}

void GroupKeyWindow::verifyGroupKey(const std::string& groupKey) {
    closeButtonEnabled_ = false;
    const auto delegate = delegate_.lock();
    if (!delegate) {
        verificationFinished(false);
        return;
    }
    QPointer<GroupKeyWindow> window(this);
    DispatchQueue::global().async([delegate, groupKey, window] {
        const bool registered = delegate->groupKeyEntered(groupKey);
        DispatchQueue::main().async([window, registered] {
            if (window) window->verificationFinished(registered);
        });
    });
}

void GroupKeyWindow::verificationFinished(bool registered) {
    if (registered) {
        // Closed without the question: the registration is what closes it.
        hide();
    } else {
        Logger::shared()->error("Cannot register computer: Group key is not valid.");
        AlertDialogs::show("Group Key Error", "Provided Group Key is invalid. Please enter valid Group Key",
                           AlertStyle::critical);
    }
    closeButtonEnabled_ = true;
    setVerifyInProgress(false);
}

}  // namespace qm::app
