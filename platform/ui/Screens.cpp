/*
 * Answers questions about the primary screen and the window system, keeping nothing between calls.
 * The two frame functions return nullopt without an application or a screen, so callers must
 * handle having no frame. The last check reads only the environment and needs no application
 * object.
 */
#include "platform/ui/Screens.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

namespace qm {

std::optional<QRect> mainScreenVisibleFrame() {
    if (QGuiApplication::instance() == nullptr) return std::nullopt;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    // Leaves out what the system reserves, such as a task bar, unlike geometry() below.
    return screen->availableGeometry();
}

std::optional<QRect> mainScreenFrame() {
    if (QGuiApplication::instance() == nullptr) return std::nullopt;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return screen->geometry();
}

bool windowSystemStacksWindows() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

Qt::WindowFlags floatingWindowType() {
    return windowSystemStacksWindows() ? Qt::Tool : Qt::Window;
}

bool windowSystemAvailable() {
    // Qt's own variables, read as Qt reads them, not settings of the product.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset.
        if (value && *value) return true;
    }
    return false;
}

}  // namespace qm
