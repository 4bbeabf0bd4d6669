#include "app/widgets/ColumnWidths.h"

#include <QApplication>
#include <QHash>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QTableView>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/ByteCountFormatter.h"
#include "platform/ui/PathText.h"
#include "shared/models/QMEventActionType.h"

namespace qm::app {

int wholeTextColumnWidth(const QTableView& table, int column, int minimum, const QStringList& cellTexts,
                         bool besideSortArrow) {
    int width = minimum;
    const QHeaderView& header = *table.horizontalHeader();
    if (header.model() != nullptr) {
        // What the section keeps for itself around the title: margins and,
        // when asked, the sort arrow.
        QStyleOptionHeader option;
        option.initFrom(&header);
        option.orientation = header.orientation();
        if (header.orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
        constexpr int probe = 1000;
        option.rect = QRect(0, 0, probe, std::max(header.sizeHint().height(), header.minimumSectionSize()));
        if (besideSortArrow) option.sortIndicator = QStyleOptionHeader::SortDown;
        const QRect label = header.style()->subElementRect(QStyle::SE_HeaderLabel, &option, &header);
        // The style's own margins (the label is centred between them),
        // widened to the padding on each side.
        const int around = probe - label.width() + 2 * std::max(0, columnTitlePadding - label.left());
        QFont font = header.font();
        if (header.highlightSections() && header.sectionsClickable()) font.setBold(true);
        const QString title =
            header.model()->headerData(column, header.orientation(), Qt::DisplayRole).toString();
        width = std::max(width, QFontMetrics(font).horizontalAdvance(title) + around);
    }
    // A cell keeps a focus-frame margin and one more pixel on each side of
    // its text, and the grid line.
    const int margin = table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1;
    // The delegate lays the text out in fractions of a pixel and rounds up.
    const QFontMetricsF cellMetrics(table.font());
    for (const QString& text : cellTexts)
        width = std::max(width, static_cast<int>(std::ceil(cellMetrics.horizontalAdvance(text))) +
                                    2 * margin + (table.showGrid() ? 1 : 0));
    return width;
}

void widenTheSortedColumnForItsArrow(QTableView& table) {
    QHeaderView* header = table.horizontalHeader();
    const auto widen = [&table, header](int column) {
        if (!header->isSortIndicatorShown() || column < 0 || column >= header->count() ||
            header->sectionResizeMode(column) == QHeaderView::Fixed)
            return;
        const int needed = wholeTextColumnWidth(table, column, 0, {}, true);
        if (header->sectionSize(column) < needed) header->resizeSection(column, needed);
    };
    QObject::connect(header, &QHeaderView::sortIndicatorChanged, &table,
                     [widen](int column, Qt::SortOrder) { widen(column); });
    widen(header->sortIndicatorSection());
}

namespace {

// A cell keeps a focus-frame margin and one more pixel on each side of its
// text.
int cellTextMargin(const QWidget* widget) {
    const QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
}

class PathCellDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The whole path's size, not the one elided to the cell it has now.
        QStyleOptionViewItem whole = option;
        whole.rect = QRect();
        return QStyledItemDelegate::sizeHint(whole, index);
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Wrapped, the last line shown was cut at its end: the file's name,
        // the one part a user looks for, never showed.
        option->features &= ~QStyleOptionViewItem::WrapText;
        option->textElideMode = Qt::ElideMiddle;
        if (option->rect.width() <= 0) return;
        // Qt's own middle elision cut into the name as readily as into the
        // folders ("…l Number 149"); the folders give way first. A pixel is
        // kept for the style's rounding, which would elide again.
        const qreal room = option->rect.width() - 2 * cellTextMargin(option->widget) - 1;
        option->text = PathText::elided(option->text, QFontMetricsF(option->font), room);
    }
};

// Keeps a path column as wide as its longest file's name needs, widening it
// as rows come and stopping a drag narrower: the name has the first claim
// on the room, before the columns beside it grow.
class PathColumnWidth : public QObject {
  public:
    PathColumnWidth(QTableView& table, int column) : QObject(&table), table_(table), column_(column) {
        QAbstractItemModel* model = table.model();
        if (model == nullptr) return;
        connect(model, &QAbstractItemModel::modelReset, this, [this] { measure(0, -1, true); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { measure(0, -1, true); });
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int first, int last) {
                    if (!parent.isValid()) measure(first, last, false);
                });
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                    if (topLeft.column() <= column_ && column_ <= bottomRight.column())
                        measure(topLeft.row(), bottomRight.row(), false);
                });
        connect(table.horizontalHeader(), &QHeaderView::sectionResized, this,
                [this](int section, int, int size) {
                    if (section == column_ && size < needed_)
                        table_.horizontalHeader()->resizeSection(column_, needed_);
                });
        measure(0, -1, true);
    }

  private:
    // The rows from `first` to `last` (-1: the last there is); `anew` forgets
    // the rows measured before.
    void measure(int first, int last, bool anew) {
        const QAbstractItemModel& model = *table_.model();
        if (last < 0) last = model.rowCount() - 1;
        int needed = anew ? 0 : needed_;
        if (table_.font() != measuredFont_) {
            measuredFont_ = table_.font();
            nameWidths_.clear();
        }
        const QFontMetricsF metrics(measuredFont_);
        const int around = 2 * cellTextMargin(&table_) + (table_.showGrid() ? 1 : 0) + 1;
        // A live table is reset with every batch and keeps every row: each
        // name is measured once, not once per batch.
        for (int row = first; row <= last; ++row) {
            const QString path = model.index(row, column_).data(Qt::DisplayRole).toString();
            if (path.isEmpty()) continue;
            // The name, after the "/" the cell keeps before it when it has one.
            const QString fileName = PathText::fileName(path);
            const QString name = fileName.size() == path.size() ? fileName : '/' + fileName;
            auto known = nameWidths_.constFind(name);
            if (known == nameWidths_.constEnd())
                known =
                    nameWidths_.insert(name, static_cast<int>(std::ceil(PathText::nameWidth(path, metrics))));
            needed = std::max(needed, *known + around);
        }
        needed_ = needed;
        QHeaderView& header = *table_.horizontalHeader();
        if (header.sectionSize(column_) < needed_) header.resizeSection(column_, needed_);
    }

    QTableView& table_;
    int column_;
    int needed_ = 0;
    QFont measuredFont_;
    QHash<QString, int> nameWidths_;
};

}  // namespace

void showPathsWithTheirEnds(QTableView& table, int column) {
    table.setItemDelegateForColumn(column, new PathCellDelegate(&table));
    new PathColumnWidth(table, column);
}

QStringList everyActionTypeText() {
    QStringList texts;
    for (const auto& entry : QMCodeTraits<QMEventActionTypeStr>::entries)
        texts << QString::fromUtf8(entry.code.data(), static_cast<qsizetype>(entry.code.size()));
    return texts;
}

QStringList everyText(std::string_view (*text)(QMPolicyActionId)) {
    QStringList texts;
    for (const auto& entry : QMCodeTraits<QMPolicyActionId>::entries) {
        const std::string_view shown = text(entry.value);
        texts << QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
    }
    return texts;
}

QStringList widestByteCountTexts() {
    const ByteCountFormatter formatter;
    QStringList texts;
    // "999 bytes", then 999.9 of each unit up to the largest count there is.
    for (const std::int64_t count :
         {std::int64_t{999}, std::int64_t{999'900}, std::int64_t{999'900'000}, std::int64_t{999'900'000'000},
          std::int64_t{999'900'000'000'000}, std::int64_t{999'900'000'000'000'000},
          std::numeric_limits<std::int64_t>::max()})
        texts << QString::fromStdString(formatter.string(count));
    return texts;
}

}  // namespace qm::app
