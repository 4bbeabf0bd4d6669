#pragma once

#include <QHeaderView>

#include "app/SortOrder.h"

namespace qm::app {

// The column titles of a table that its model sorts, with the sort arrow as
// the platform's tables draw it: pointing up for a forward (ascending) order
// and down for a reverse one, from the first moment the table is shown. Qt's
// own header points them the other way round. The indicator keeps Qt's
// meaning: a forward order is Qt::AscendingOrder.
class SortArrowHeader : public QHeaderView {
  public:
    explicit SortArrowHeader(QWidget* parent = nullptr);

    // Puts the arrow on `column` for `order`.
    void showSortOrder(int column, SortOrder order);

  protected:
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
};

}  // namespace qm::app
