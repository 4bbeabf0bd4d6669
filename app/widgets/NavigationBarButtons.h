#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

#include "app/NavigationBarToggleButton.h"
#include "app/Published.h"
#include "app/widgets/SymbolIcons.h"

namespace qm::app {

// A toolbar button drawn as an icon (32 x 15) with a caption under it. The
// icon and caption are the ones it was made with; the icon is drawn in the
// palette's window text.
class NavigationBarButtonWidget : public QWidget {
  public:
    NavigationBarButtonWidget(const QString& imageName, const QString& text, std::function<void()> action,
                              QWidget* parent = nullptr);

    QToolButton* button() const { return button_; }
    QLabel* caption() const { return caption_; }

  private:
    SymbolToolButton* button_;
    QLabel* caption_;
};

// The same look for a toggle: the icon and caption of its state, redrawn
// whenever the toggle has followed a change; a click presses it.
class NavigationBarToggleButtonWidget : public QWidget {
  public:
    explicit NavigationBarToggleButtonWidget(NavigationBarToggleButton& toggle, QWidget* parent = nullptr);

    QToolButton* button() const { return button_; }
    QLabel* caption() const { return caption_; }
    QString shownImageName() const { return shownImageName_; }

  private:
    void redraw();

    NavigationBarToggleButton& toggle_;
    SymbolToolButton* button_;
    QLabel* caption_;
    QString shownImageName_;
    Subscription subscription_;
};

}  // namespace qm::app
