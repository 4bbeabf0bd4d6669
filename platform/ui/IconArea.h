#pragma once

class QLabel;
class QWidget;

namespace qm {

// The name of every area that shows the program's icon, by which the
// screenshot checks find them.
inline constexpr const char* kIconAreaName = "appIcon";

// A square of `side` pixels showing the program's icon (QApplication's
// window icon, which a program takes from its bundle at start), stretched to
// fill it; empty when the program has none.
QLabel* applicationIconArea(int side, QWidget* parent = nullptr);

}  // namespace qm
