#pragma once

#include <QStringList>

#include <string_view>

#include "shared/models/QMPolicyActionId.h"

class QTableView;

namespace qm::app {

// The least room a column's title keeps from each of its column's lines, as
// the platform's tables set their titles; the style alone leaves a few
// pixels, and a title as wide as its column then touched the lines.
inline constexpr int columnTitlePadding = 8;

// The width a column of `table` needs so that a user sees its title whole,
// columnTitlePadding from each line (in bold when the header highlights a
// selection's sections; beside the sort arrow when `besideSortArrow`) and each of `cellTexts` whole in a
// cell; never less than `minimum`. A column whose texts come from a closed set names the set's texts; free
// texts (paths, names) are left to the tooltip and the details.
int wholeTextColumnWidth(const QTableView& table, int column, int minimum, const QStringList& cellTexts = {},
                         bool besideSortArrow = false);

// The sort arrow takes room from one title only, the sorted column's: that
// column widens, when it must, as the arrow comes to it, so that no column
// keeps room for an arrow it does not show. A fixed column is left as it is.
void widenTheSortedColumnForItsArrow(QTableView& table);

// A column of paths: a path too long for its cell shows its end, the file's
// name, whole on one line, its folders elided; the column is kept as wide as
// its longest name needs (a drag stops there); the model gives the whole
// path as the cell's tooltip. The table has its model already.
void showPathsWithTheirEnds(QTableView& table, int column);

// Every text a closed set of the tables can show.
QStringList everyActionTypeText();
QStringList everyText(std::string_view (*text)(QMPolicyActionId));
// The widest byte counts the size cells show, one per unit.
QStringList widestByteCountTexts();

}  // namespace qm::app
