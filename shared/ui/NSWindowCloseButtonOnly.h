#pragma once

#include <QWidget>

namespace qm {

// A window whose title bar offers the close button alone: whatever flags it
// is made with, the minimize and maximize buttons are left out and the close
// button is kept. The UI agent's windows that only ever close are of this
// kind.
class NSWindowCloseButtonOnly : public QWidget {
  public:
    // `flags` beyond the title bar's buttons (staying on top, say) are kept.
    explicit NSWindowCloseButtonOnly(Qt::WindowFlags flags = {}, QWidget* parent = nullptr);

    // The flags a window of this kind has when asked for `flags`.
    static Qt::WindowFlags titleBarFlags(Qt::WindowFlags flags);
};

}  // namespace qm
