/*
 * Shows live audit events in a sortable table above a detail pane, with a search field and control
 * buttons in the toolbar. Events enter through addEvents and go to the content object; when the
 * displayed rows are about to change, the table model opens a Qt model reset and closes it in a
 * deferred step, after which the table restores selection, sort arrow and scroll position. In the
 * other direction, a header click sets the model's sort order, and a row click hands the row's id
 * to the content object, whose selected item the detail pane observes. The model and the content
 * object must outlive these views.
 */
#include "app/widgets/RealtimeUnifiedAuditWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <array>

#include "app/widgets/AppFonts.h"
#include "app/widgets/ColumnWidths.h"
#include "app/widgets/SortArrowHeader.h"
#include "app/widgets/TableCellCopy.h"
#include "platform/ui/IconArea.h"
#include "platform/ui/WindowStyle.h"

namespace qm::app {

namespace {

// Describes one column; its place in the array below is its column number. minimumWidth is a lower
// bound that the measured title and texts can raise, except for the date column, where it is the
// width itself.
struct RealtimeAuditColumn {
    const char* title;
    RealtimeAuditSortKey sortKey;
    int minimumWidth;
    bool centred;
    QStringList (*closedSetTexts)() = nullptr;  // every text its cells can show, when a closed set
};

// A column stores a plain function pointer without parameters, so the call with its argument is
// wrapped in a named function.
QStringList realtimePolicyActionTexts() {
    return everyText(&realtimeActionIdText);
}

QStringList realtimeEffectiveActionTexts() {
    return everyText(&realtimeEffectiveActionIdText);
}

// The order here is the column number everywhere else: the cases in data(), realtimeDateTimeColumn
// and realtimePathColumns must change with it. Size, for instance, is entry 11 and is drawn by
// case 11. An entry too many fails to compile, but one too few compiles and leaves a last column
// with a null title.
const std::array<RealtimeAuditColumn, RealtimeUnifiedAuditTableModel::columnCount_>& realtimeAuditColumns() {
    static const std::array<RealtimeAuditColumn, RealtimeUnifiedAuditTableModel::columnCount_> columns = {{
        {"Date/Time", RealtimeAuditSortKey::dateTime, 140, false},
        {"Details", RealtimeAuditSortKey::fullPath, 180, false},
        {"Action Type", RealtimeAuditSortKey::actionTypeStr, 60, true, &everyActionTypeText},
        {"Policy Action", RealtimeAuditSortKey::actionIdStr, 60, true, &realtimePolicyActionTexts},
        {"Effective Action", RealtimeAuditSortKey::effectiveActionIdStr, 60, true,
         &realtimeEffectiveActionTexts},
        {"Username", RealtimeAuditSortKey::username, 70, true},
        {"Policy Name", RealtimeAuditSortKey::policyName, 100, true},
        {"Application Name", RealtimeAuditSortKey::applicationName, 100, false},
        {"SHA256", RealtimeAuditSortKey::sha256, 100, false},
        {"Process", RealtimeAuditSortKey::processPath, 100, false},
        {"Created By Process", RealtimeAuditSortKey::createdBy, 120, false},
        {"Size", RealtimeAuditSortKey::size, 40, true, &widestByteCountTexts},
        {"Certificates", RealtimeAuditSortKey::certs, 40, false},
    }};
    return columns;
}

constexpr int realtimeDateTimeColumn = 0;
// Details, Process and Created By Process.
constexpr std::array<int, 3> realtimePathColumns = {1, 9, 10};

// The length is passed along because a string_view need not end in a null character.
QString realtimeAuditText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The reset starts when the rows are about to change and ends in the endReset_ callback. Changes
// that arrive in between find resetting_ already set, so three quick changes give one
// beginResetModel and one endResetModel, which Qt needs as a pair.
RealtimeUnifiedAuditTableModel::RealtimeUnifiedAuditTableModel(RealtimeUnifiedAuditModel& model,
                                                               QObject* parent)
    : QAbstractTableModel(parent), model_(model), endReset_([this] {
          if (!resetting_) return;
          resetting_ = false;
          endResetModel();
          // Called after endResetModel, when rowCount() reports the new rows and the views have
          // dropped their old indexes, so the listener can select and scroll at once.
          if (didReset) didReset();
      }) {
    subscription_ = model_.displayedItems().observeWillChange([this] {
        if (!resetting_) {
            resetting_ = true;
            beginResetModel();
        }
        endReset_.request();
    });
}

int RealtimeUnifiedAuditTableModel::rowCount(const QModelIndex& parent) const {
    // While a reset is open the model reports no rows, so no view works from a count that the
    // changing list may not match. A valid parent is a cell, and cells of a table have no
    // children.
    return parent.isValid() || resetting_ ? 0 : static_cast<int>(model_.displayedItems().value().size());
}

int RealtimeUnifiedAuditTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

QVariant RealtimeUnifiedAuditTableModel::data(const QModelIndex& index, int role) const {
    const auto& rows = model_.displayedItems().value();
    // An index made before a change can point past the end of a shorter list, so the row is
    // checked against the current rows: with 3 rows, row 3 gives an empty value.
    if (!index.isValid() || resetting_ || index.row() >= static_cast<int>(rows.size())) return {};
    const RealtimeAuditData& row = rows[static_cast<std::size_t>(index.row())];
    const auto& info = row.info();
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(realtimeAuditColumns()[static_cast<std::size_t>(index.column())].centred
                                       ? Qt::Alignment(Qt::AlignCenter)
                                       : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    // The tooltip carries the same text as the cell, so a text cut off by a narrow column can
    // still be read whole.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
        case 0:
            return realtimeAuditText(timeFormatter_.utcToLocalTime(info.dateTime));
        case 1:
            return realtimeAuditText(info.fullPath);
        case 2:
            return realtimeAuditText(row.actionTypeStr);
        case 3:
            return realtimeAuditText(row.actionIdStr);
        case 4:
            return realtimeAuditText(row.effectiveActionIdStr);
        case 5:
            return realtimeAuditText(info.username);
        case 6:
            return realtimeAuditText(info.policyName);
        case 7:
            return realtimeAuditText(info.applicationName);
        case 8:
            return realtimeAuditText(info.sha256.hexStr());
        case 9:
            return realtimeAuditText(info.processPath);
        case 10:
            return realtimeAuditText(info.createdBy);
        case 11:
            // A size of 0 leaves the cell blank instead of showing a zero count.
            return info.size == 0 ? QString() : realtimeAuditText(byteCountFormatter_.string(info.size));
        case 12:
            return realtimeAuditText(info.certs);
        default:
            return {};
    }
}

QVariant RealtimeUnifiedAuditTableModel::headerData(int section, Qt::Orientation orientation,
                                                    int role) const {
    // Besides answering for row headers, this keeps the array lookup below within its bounds.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount_)
        return {};
    return QString::fromLatin1(realtimeAuditColumns()[static_cast<std::size_t>(section)].title);
}

Qt::ItemFlags RealtimeUnifiedAuditTableModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// The order of the steps matters. The custom header goes in first, because showModelSortOrder()
// casts the horizontal header to SortArrowHeader. The model comes next, because the sections to be
// sized and the selection model to be connected exist only after setModel().
RealtimeUnifiedAuditTable::RealtimeUnifiedAuditTable(RealtimeUnifiedAuditModel& model,
                                                     RealtimeUnifiedAuditContent& content, QWidget* parent)
    : QTableView(parent),
      model_(model),
      content_(content),
      tableModel_(new RealtimeUnifiedAuditTableModel(model, this)),
      following_(model, [this] { scrollToLastRow(); }) {
    setHorizontalHeader(new SortArrowHeader(this));
    setModel(tableModel_);
    setFont(appFont(12));
    setSortingEnabled(false);  // the model sorts
    installTableCellCopy(this);
    for (const int column : realtimePathColumns) showPathsWithTheirEnds(*this, column);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(20);
    auto* header = horizontalHeader();
    // Titles smaller than the cells, and never bold for a selected row, as
    // the platform's tables draw them.
    header->setFont(appFont(11));
    header->setHighlightSections(false);
    // Qt sends sectionClicked only for clickable sections, and sorting depends on that signal.
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setMinimumSectionSize(40);
    // The arrow shows the model's order from the start, not Qt's default
    // until the first rows arrive.
    showModelSortOrder();
    for (int column = 0; column < RealtimeUnifiedAuditTableModel::columnCount_; ++column) {
        const auto& shape = realtimeAuditColumns()[static_cast<std::size_t>(column)];
        // A column that may grow starts as wide as its title and its closed
        // set of texts need, so a user sees them whole.
        minimumWidths_[static_cast<std::size_t>(column)] =
            column == realtimeDateTimeColumn
                ? shape.minimumWidth
                : wholeTextColumnWidth(*this, column, shape.minimumWidth,
                                       shape.closedSetTexts ? shape.closedSetTexts() : QStringList());
        header->setSectionResizeMode(
            column, column == realtimeDateTimeColumn ? QHeaderView::Fixed : QHeaderView::Interactive);
        header->resizeSection(column, minimumWidths_[static_cast<std::size_t>(column)]);
    }
    header->setStretchLastSection(true);
    // Pushes a column back when it is made narrower than its minimum. resizeSection() sends this
    // signal again, but by then the size equals the minimum and the handler stops: with a minimum
    // of 100, a drag to 80 is set to 100, and 100 < 100 is false. The sorted column is measured
    // again, as its title shares the space with the arrow.
    QObject::connect(header, &QHeaderView::sectionResized, this, [this, header](int column, int, int size) {
        int minimum = minimumWidths_[static_cast<std::size_t>(column)];
        if (column == header->sortIndicatorSection())
            minimum = wholeTextColumnWidth(*this, column, minimum, {}, true);
        if (size < minimum) header->resizeSection(column, minimum);
    });
    widenTheSortedColumnForItsArrow(*this);
    QObject::connect(header, &QHeaderView::sectionClicked, this,
                     [this](int column) { headerClicked(column); });
    // The selection is handed on as the row's id, not its number, because sorting and filtering
    // move rows. An invalid current row clears it. While rowsReset() puts a selection back,
    // selecting_ is set and nothing is reported, since content_ already holds that id.
    QObject::connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                     [this](const QModelIndex& current) {
                         if (selecting_) return;
                         const auto& rows = model_.displayedItems().value();
                         if (!current.isValid() || current.row() >= static_cast<int>(rows.size())) {
                             content_.setTableSelection(std::nullopt);
                         } else {
                             content_.setTableSelection(rows[static_cast<std::size_t>(current.row())].id);
                         }
                     });
    // Set last, so that rowsReset() can run only once the header, the widths and the connections
    // are in place.
    tableModel_->didReset = [this] { rowsReset(); };
}

// following_ hears that the table is shown before the check, which may at once report the last row
// as visible.
void RealtimeUnifiedAuditTable::showEvent(QShowEvent* event) {
    QTableView::showEvent(event);
    following_.tableShown(viewport()->height());
    checkLastRowCell();
}

void RealtimeUnifiedAuditTable::hideEvent(QHideEvent* event) {
    following_.tableHidden();
    QTableView::hideEvent(event);
}

void RealtimeUnifiedAuditTable::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    checkLastRowCell();
}

// Qt calls this for scrolling by the user and by code alike, so either can make the last row
// appear or disappear for following_.
void RealtimeUnifiedAuditTable::scrollContentsBy(int dx, int dy) {
    QTableView::scrollContentsBy(dx, dy);
    checkLastRowCell();
}

// The pending layout is run first, because scrollTo() needs the positions of the new rows. The
// check at the end covers a view that is already at the bottom: nothing scrolls then, and
// scrollContentsBy() is not called.
void RealtimeUnifiedAuditTable::scrollToLastRow() {
    const int rows = tableModel_->rowCount();
    if (rows == 0) return;
    executeDelayedItemsLayout();
    scrollTo(tableModel_->index(rows - 1, 0), QAbstractItemView::PositionAtBottom);
    checkLastRowCell();
}

// Tells following_ only when the last row's first cell goes from unseen to seen or back; a partly
// visible cell counts as seen, and an empty or hidden table as unseen. With rows 20 high and a
// viewport of 200 scrolled to the top, row 9 covers 180 to 199 and is seen. If an eleventh row is
// added, it starts at 200, outside the viewport, and the cell is reported as gone.
void RealtimeUnifiedAuditTable::checkLastRowCell() {
    const int rows = tableModel_->rowCount();
    bool shown = false;
    if (rows > 0 && isVisible()) {
        executeDelayedItemsLayout();
        const QRect cell = visualRect(tableModel_->index(rows - 1, 0));
        shown = cell.isValid() && viewport()->rect().intersects(cell);
    }
    if (shown == lastRowCellShown_) return;
    // Stored before the calls below, so that if following_ reacts by scrolling and comes back
    // here, the same change is not reported twice.
    lastRowCellShown_ = shown;
    if (shown) {
        following_.lastRowCellAppeared();
    } else {
        following_.lastRowCellDisappeared();
    }
}

// Qt's selection model drops its selection on a reset without signalling it, so content_ still
// holds the chosen id and the row is found again by it. If no row has that id, for example because
// the filter hides it, nothing is selected and content_ keeps the id. Selecting comes before
// scrolling, since it can itself move the view to the selected row.
void RealtimeUnifiedAuditTable::rowsReset() {
    const auto& rows = model_.displayedItems().value();
    if (const auto& selected = content_.tableSelection().value()) {
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (rows[row].id != *selected) continue;
            selecting_ = true;
            selectRow(static_cast<int>(row));
            selecting_ = false;
            break;
        }
    }
    showModelSortOrder();
    // Following scrolls to the newest row before it is looked for, or the
    // row below the view would read as the newest row leaving it.
    if (model_.autoScrollActive().value() && !rows.empty()) {
        scrollToLastRow();
    } else {
        checkLastRowCell();
    }
}

// The header can show one arrow, so only the first sort key counts. No two columns share a key, so
// at most one matches; with an empty order the arrow stays as it was.
void RealtimeUnifiedAuditTable::showModelSortOrder() {
    const auto& order = model_.sortComparator();
    if (order.empty()) return;
    for (int column = 0; column < RealtimeUnifiedAuditTableModel::columnCount_; ++column)
        if (realtimeAuditColumns()[static_cast<std::size_t>(column)].sortKey == order.front().key)
            static_cast<SortArrowHeader*>(horizontalHeader())->showSortOrder(column, order.front().order);
}

// A click on a new column sorts it forward, and a click on the column already sorted turns its
// direction round. Starting from a date order, clicks on Size give forward, reverse, then forward
// again. The whole order is replaced by this single key, so earlier keys do not remain as
// tie-breakers.
void RealtimeUnifiedAuditTable::headerClicked(int column) {
    const RealtimeAuditSortKey key = realtimeAuditColumns()[static_cast<std::size_t>(column)].sortKey;
    const auto& order = model_.sortComparator();
    SortOrder direction = SortOrder::forward;
    if (!order.empty() && order.front().key == key) {
        direction = order.front().order == SortOrder::forward ? SortOrder::reverse : SortOrder::forward;
    }
    model_.setSortComparator({{key, direction}});
}

// content_ is built on *model_, so model_ has to be initialised first. Both must exist before the
// body runs, because the buttons, the table and the detail pane take references from them.
RealtimeUnifiedAuditWindow::RealtimeUnifiedAuditWindow(std::shared_ptr<Clock> clock, QWidget* parent)
    : QMainWindow(parent),
      model_(std::make_unique<RealtimeUnifiedAuditModel>(std::move(clock))),
      content_(std::make_unique<RealtimeUnifiedAuditContent>(*model_)),
      update_([this] { followModel(); }) {
    setWindowTitle(QString::fromLatin1(RealtimeUnifiedAuditContent::title));
    setFont(appFont(13));

    auto* toolbar = addToolBar(QStringLiteral("Realtime Unified Audit"));
    toolbar->setMovable(false);
    toolbar->addWidget(applicationIconArea(24, toolbar));
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    searchField_ = new ReadableLineEdit(toolbar);
    searchField_->setPlaceholderText(QStringLiteral("Search"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFixedWidth(220);
    toolbar->addWidget(searchField_);
    // The three buttons share this holder, which lets the destructor remove them together.
    auto* controls = new QWidget(toolbar);
    auto* controlsLayout = new QHBoxLayout(controls);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    controlsLayout->setSpacing(5);
    startStop_ = new NavigationBarToggleButtonWidget(content_->startStopButton(), controls);
    now_ = new NavigationBarToggleButtonWidget(content_->nowButton(), controls);
    clear_ = new NavigationBarButtonWidget(
        QStringLiteral("x.circle"), QStringLiteral("Clear"), [this] { content_->clearAction(); }, controls);
    controlsLayout->addWidget(startStop_);
    controlsLayout->addWidget(now_);
    controlsLayout->addWidget(clear_);
    toolbar->addWidget(controls);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    // Qt's title bar has no subtitle: it is the first line of the window.
    subtitle_ = new QLabel(central);
    subtitle_->setFont(appFont(11));
    layout->addWidget(subtitle_);
    splitter_ = new QSplitter(Qt::Vertical, central);
    table_ = new RealtimeUnifiedAuditTable(*model_, *content_, splitter_);
    table_->setMinimumHeight(220);
    detail_ = new RealtimeUnifiedAuditEventInfoView(content_->selectedItem(), splitter_);
    detail_->setMinimumHeight(110);
    splitter_->addWidget(table_);
    splitter_->addWidget(detail_);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);
    central->setMinimumSize(1400, 800);
    setCentralWidget(central);

    // The comparison breaks the circle with followModel(): when that puts the model's filter into
    // the field, textChanged arrives here with a text the model already has, and the filter is not
    // set again.
    QObject::connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        if (typed != model_->filterByText().value()) model_->setFilterByText(typed);
    });
    subscription_ = model_->objectWillChange().connect([this] { update_.request(); });
    // The subscription covers later changes only, so subtitle and search text get their first
    // values here.
    followModel();
}

// Qt deletes child widgets in the QWidget base destructor, which runs after the members model_ and
// content_ are gone. The table, the detail pane and the buttons refer to those objects, so they
// are deleted by hand while both still exist.
RealtimeUnifiedAuditWindow::~RealtimeUnifiedAuditWindow() {
    // The views go before the content and the model they read.
    delete centralWidget();
    // This parent is the holder made in the constructor, so one delete takes startStop_, now_ and
    // clear_ with it; deleting the central widget does not reach the toolbar.
    delete startStop_->parentWidget();
}

void RealtimeUnifiedAuditWindow::addEvents(std::vector<RealtimeUnifiedAuditEventInfo> events) {
    content_->addEvents(std::move(events));
}

void RealtimeUnifiedAuditWindow::closeEvent(QCloseEvent* event) {
    content_->windowWillClose();
    event->accept();  // hidden, kept for the next showing
}

// Carries the model's state to the subtitle and the search field. The field is written only when
// its text differs, because setText() moves the cursor to the end and would disturb someone typing
// in the middle of a word.
void RealtimeUnifiedAuditWindow::followModel() {
    subtitle_->setText(QString::fromStdString(content_->subtitle()));
    const QString filter = QString::fromStdString(model_->filterByText().value());
    if (searchField_->text() != filter) searchField_->setText(filter);
}

}  // namespace qm::app
