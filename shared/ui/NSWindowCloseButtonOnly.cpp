#include "shared/ui/NSWindowCloseButtonOnly.h"

namespace qm {

NSWindowCloseButtonOnly::NSWindowCloseButtonOnly(Qt::WindowFlags flags, QWidget* parent)
    : QWidget(parent, titleBarFlags(flags)) {}

Qt::WindowFlags NSWindowCloseButtonOnly::titleBarFlags(Qt::WindowFlags flags) {
    // Without the customize hint the window system draws its own choice of
    // buttons, the minimize and maximize ones among them.
    flags &= ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowMinMaxButtonsHint |
               Qt::WindowFullscreenButtonHint);
    return flags | Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
}

}  // namespace qm
