#pragma once

class QTableView;

namespace qm::app {

// Copy (the platform's shortcut) puts the current cell's text on the
// clipboard, so that every text cell can be copied.
void installTableCellCopy(QTableView* table);

}  // namespace qm::app
