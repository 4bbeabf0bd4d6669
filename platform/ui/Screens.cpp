#include "platform/ui/Screens.h"

#include <QGuiApplication>
#include <QScreen>

namespace qm {

std::optional<QRect> mainScreenVisibleFrame() {
    if (QGuiApplication::instance() == nullptr) return std::nullopt;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return screen->availableGeometry();
}

std::optional<QRect> mainScreenFrame() {
    if (QGuiApplication::instance() == nullptr) return std::nullopt;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return screen->geometry();
}

}  // namespace qm
