/*
 * Gives a table an action that copies the current cell's display text; the action is the table's
 * child and is deleted with it.
 */
#include "app/widgets/TableCellCopy.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QTableView>

namespace qm::app {

void installTableCellCopy(QTableView* table) {
    auto* copy = new QAction(table);
    copy->setShortcut(QKeySequence::Copy);
    // Fires only while the table itself has the focus, so several tables in one window do not
    // compete for the shortcut.
    copy->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QAction::triggered, table, [table] {
        const QModelIndex current = table->currentIndex();
        // Without a current cell the clipboard keeps what it had.
        if (current.isValid())
            QGuiApplication::clipboard()->setText(current.data(Qt::DisplayRole).toString());
    });
    table->addAction(copy);
}

}  // namespace qm::app
