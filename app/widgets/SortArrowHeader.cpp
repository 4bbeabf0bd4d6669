/*
 * Turns the sort arrow round only as it is painted, so the stored indicator keeps Qt's meaning.
 */
#include "app/widgets/SortArrowHeader.h"

#include <QStyleOptionHeader>

namespace qm::app {

SortArrowHeader::SortArrowHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

void SortArrowHeader::showSortOrder(int column, SortOrder order) {
    setSortIndicator(column, order == SortOrder::forward ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// The base class fills in the arrow, so the swap must follow it. The `else if` stops a swapped
// arrow from being swapped back.
void SortArrowHeader::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const {
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    // Qt draws an ascending order's arrow pointing down.
    if (option->sortIndicator == QStyleOptionHeader::SortDown)
        option->sortIndicator = QStyleOptionHeader::SortUp;
    else if (option->sortIndicator == QStyleOptionHeader::SortUp)
        option->sortIndicator = QStyleOptionHeader::SortDown;
}

}  // namespace qm::app
