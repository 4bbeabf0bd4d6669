/*
 * Puts together the two icon-over-caption buttons used in a toolbar. Both constructors begin with
 * buildNavigationButton, which creates the child widgets and hands them back through its reference
 * parameters, so it must run before button_ or caption_ is used. A click on the plain button runs
 * a stored function; a click on the toggle's button only calls press(), and the new look arrives
 * through the toggle's update signal and redraw().
 */
#include "app/widgets/NavigationBarButtons.h"

#include <QVBoxLayout>

#include <utility>

#include "app/widgets/AppFonts.h"
#include "app/widgets/SymbolIcons.h"

namespace qm::app {

namespace {

constexpr QSize navigationIconSize(32, 15);

void buildNavigationButton(QWidget* owner, SymbolToolButton*& button, QLabel*& caption) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    button = new SymbolToolButton(owner);
    button->setAutoRaise(true);
    button->setIconSize(navigationIconSize);
    // The button is a little larger than its icon: 32 + 8 by 15 + 6 gives 40 x 21.
    button->setFixedSize(navigationIconSize + QSize(8, 6));
    caption = new QLabel(owner);
    caption->setFont(appFont(10));
    caption->setAlignment(Qt::AlignHCenter);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addWidget(caption, 0, Qt::AlignHCenter);
}

}  // namespace

NavigationBarButtonWidget::NavigationBarButtonWidget(const QString& imageName, const QString& text,
                                                     std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    buildNavigationButton(this, button_, caption_);
    button_->setSymbol(imageName);
    button_->setToolTip(text);
    caption_->setText(text);
    // An empty std::function would throw std::bad_function_call on the click, so callers must pass
    // a callable action.
    QObject::connect(button_, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
}

NavigationBarToggleButtonWidget::NavigationBarToggleButtonWidget(NavigationBarToggleButton& toggle,
                                                                 QWidget* parent)
    : QWidget(parent), toggle_(toggle) {
    buildNavigationButton(this, button_, caption_);
    QObject::connect(button_, &QToolButton::clicked, this, [this] { toggle_.press(); });
    subscription_ = toggle_.didUpdate().connect([this] { redraw(); });
    // The signal reports later updates only, so the first state is drawn here.
    redraw();
}

void NavigationBarToggleButtonWidget::redraw() {
    shownImageName_ = QString::fromStdString(toggle_.currentImageName());
    button_->setSymbol(shownImageName_);
    caption_->setText(QString::fromStdString(toggle_.currentText()));
    button_->setToolTip(caption_->text());
}

}  // namespace qm::app
