#pragma once

#include <QIcon>
#include <QString>

namespace qm::app {

// The toolbar symbols, drawn by the program itself and named as the windows
// ask for them ("chevron.backward.2", "arrow.clockwise", "play.circle", …).
// An unknown name gives an empty icon. Palette colours: the window text, and
// for the filled symbols white on blue.
QIcon symbolIcon(const QString& name);

// Whether the name is one the program draws.
bool hasSymbolIcon(const QString& name);

}  // namespace qm::app
