/*
 * Shows the blocked items in a table with paging, filter and reload controls, and a sheet while a
 * reload runs. User actions call the model, and its changes come back along two paths. A change of
 * displayedItems resets the table model, while objectWillChange requests followModel, which sets
 * the toolbar, the sort arrow and the sheet. Both paths finish in a deferred update, so that they
 * read the model once the change is made. The end of a table reset calls didReset, which makes the
 * row buttons again. The window owns the model, and the table must be deleted before it.
 */
#include "app/widgets/BlockedItemsWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QProgressBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <array>
#include <optional>

#include "app/widgets/AppFonts.h"
#include "app/widgets/ColumnWidths.h"
#include "app/widgets/SortArrowHeader.h"
#include "app/widgets/SymbolIcons.h"
#include "app/widgets/TableCellCopy.h"
#include "platform/ui/IconArea.h"
#include "shared/ui/QMWindowHelpers.h"

namespace qm::app {

namespace {

struct BlockedItemsColumn {
    const char* title;
    // Empty for the button column: headerClicked ignores a click there, and in followModel an
    // empty value equals no key.
    std::optional<BlockedItemSortKey> sortKey;
    int width;  // exact when fixed, else the least
    bool fixedWidth;
    Qt::Alignment alignment;
    QStringList (*closedSetTexts)() = nullptr;  // every text its cells can show, when a closed set
};

// Binds the argument, so that the function has the signature closedSetTexts needs.
QStringList blockedItemsActionTexts() {
    return everyText(&blockedItemActionIdText);
}

// An entry's position is its column number, so the order must agree with the cases in data() and
// with blockedItemsFullPathColumn. An entry too many doesn't compile, but one too few leaves a
// zeroed last column with a null title.
const std::array<BlockedItemsColumn, BlockedItemsTableModel::columnCount_>& blockedItemsColumns() {
    static const std::array<BlockedItemsColumn, BlockedItemsTableModel::columnCount_> columns = {{
        {"", std::nullopt, 100, true, Qt::AlignCenter},
        {"Date/Time", BlockedItemSortKey::dateTime, 140, true, Qt::AlignLeft | Qt::AlignVCenter},
        {"Full Path", BlockedItemSortKey::fullPath, 180, false, Qt::AlignLeft | Qt::AlignVCenter},
        {"Process Name", BlockedItemSortKey::processName, 160, false, Qt::AlignLeft | Qt::AlignVCenter},
        {"Username", BlockedItemSortKey::username, 70, false, Qt::AlignCenter},
        {"Action Type", BlockedItemSortKey::actionTypeStr, 60, false, Qt::AlignCenter, &everyActionTypeText},
        {"Action", BlockedItemSortKey::actionIdStr, 40, false, Qt::AlignCenter, &blockedItemsActionTexts},
        {"Policy Name", BlockedItemSortKey::policyName, 140, false, Qt::AlignCenter},
    }};
    return columns;
}

constexpr int blockedItemsFullPathColumn = 2;

// The picker's choices, in order.
const std::array<std::pair<const char*, QMEventActionType>, 5> blockedItemsFilterChoices = {{
    {"All", QMEventActionType::none},
    {"Execute", QMEventActionType::execute},
    {"Elevate", QMEventActionType::elevate},
    {"Read", QMEventActionType::read},
    {"Write", QMEventActionType::write},
}};

QString blockedItemsQString(const std::string& text) {
    return QString::fromStdString(text);
}

// The parent owns the returned button. The icon is a square, 20 by 20, for the reload button as
// well as the paging ones.
QToolButton* blockedItemsPageButton(const char* symbol, QWidget* parent) {
    auto* button = new SymbolToolButton(parent);
    button->setSymbol(QString::fromLatin1(symbol));
    button->setIconSize(QSize(BlockedItemsWindow::pageButtonsWidth, BlockedItemsWindow::pageButtonsWidth));
    return button;
}

}  // namespace

// A reset is split in two: the observer opens it before the page changes, and endReset_ closes it
// later, with the new page in place. Several changes in a row share one reset, because resetting_
// keeps beginResetModel from being called twice.
BlockedItemsTableModel::BlockedItemsTableModel(BlockedItemsModel& model, QObject* parent)
    : QAbstractTableModel(parent), model_(model), endReset_([this] {
          if (!resetting_) return;
          // Cleared before endResetModel, because the view asks for the row count during that call
          // and would be told 0.
          resetting_ = false;
          endResetModel();
          // Has to follow endResetModel: a view drops its index widgets when it resets, so buttons
          // made sooner would be lost.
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

int BlockedItemsTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat, so a valid parent has no rows. During a reset the count is 0 whatever the
    // model holds, which also makes index() give invalid indexes until the reset ends.
    return parent.isValid() || resetting_ ? 0 : static_cast<int>(model_.displayedItems().value().size());
}

int BlockedItemsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

QVariant BlockedItemsTableModel::data(const QModelIndex& index, int role) const {
    const auto& rows = model_.displayedItems().value();
    // An index kept from before a change may point past the end of a shorter page; it gets an
    // empty value, as does any read during a reset.
    if (!index.isValid() || resetting_ || index.row() >= static_cast<int>(rows.size())) return {};
    const BlockedItemData& row = rows[static_cast<std::size_t>(index.row())];
    const auto& column = blockedItemsColumns()[static_cast<std::size_t>(index.column())];
    switch (role) {
        case Qt::DisplayRole:
        // The tooltip repeats the cell's text, so a text cut short by a narrow column can still be
        // read whole.
        case Qt::ToolTipRole:
            switch (index.column()) {
                case 1:
                    // Converted at each read; the record itself keeps its text unchanged.
                    return blockedItemsQString(timeFormatter_.utcToLocalTime(row.info.dateTime()));
                case 2:
                    return blockedItemsQString(row.info.fullPath());
                case 3:
                    return blockedItemsQString(row.info.processName());
                case 4:
                    return blockedItemsQString(row.info.username());
                case 5:
                    return blockedItemsQString(row.actionTypeStr);
                case 6:
                    return blockedItemsQString(row.actionIdStr);
                case 7:
                    return blockedItemsQString(row.info.policyName());
                // Column 0 has no text: makeViewButtons lays a widget over those of its cells that
                // need one.
                default:
                    return {};
            }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(column.alignment);
        default:
            return {};
    }
}

QVariant BlockedItemsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount_) return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(blockedItemsColumns()[static_cast<std::size_t>(section)].title);
    // Other roles stay unanswered, so the font and alignment of the titles are the header's own.
    return {};
}

Qt::ItemFlags BlockedItemsTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Selectable, so a cell's text can be copied.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Clicking Cancel doesn't close the sheet directly: the callback ends the reload in the model, and
// followModel then hides the sheet. That hide() emits no rejected signal, so it doesn't come back
// as a second cancel.
BlockedItemsLoadingSheet::BlockedItemsLoadingSheet(QWidget* parent, std::function<void()> cancel)
    : QDialog(parent) {
    // Blocks the window beneath, while unrelated windows of the application stay usable.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(35, 35, 35, 35);
    layout->setAlignment(Qt::AlignHCenter);
    auto* text = new QLabel(QStringLiteral("Loading Blocked List..."), this);
    text->setFont(appFont(13));
    text->setAlignment(Qt::AlignHCenter);
    auto* indicator = new QProgressBar(this);
    indicator->setRange(0, 0);  // indeterminate
    indicator->setTextVisible(false);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setFixedWidth(80);
    layout->addWidget(text);
    layout->addWidget(indicator);
    layout->addSpacing(15);
    layout->addWidget(cancelButton_, 0, Qt::AlignHCenter);
    // Each connection keeps its own copy of the callback, as the parameter is gone once the
    // constructor returns.
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [cancel] { cancel(); });
    // Escape dismisses the sheet as Cancel does.
    QObject::connect(this, &QDialog::rejected, this, [cancel] { cancel(); });
}

// The order matters: the model exists before the table model that refers to it, and followModel
// runs last because it uses the toolbar, the table and the sheet.
BlockedItemsWindow::BlockedItemsWindow(QWidget* parent)
    : QMainWindow(parent), model_(std::make_unique<BlockedItemsModel>()), update_([this] { followModel(); }) {
    setWindowTitle(QStringLiteral("Quillmark"));
    setFont(appFont(13));

    auto* toolbar = addToolBar(QStringLiteral("Blocked Items"));
    toolbar->setMovable(false);
    backButton_ = blockedItemsPageButton("chevron.backward.2", toolbar);
    forwardButton_ = blockedItemsPageButton("chevron.forward.2", toolbar);
    toolbar->addWidget(backButton_);
    toolbar->addWidget(forwardButton_);
    toolbar->addWidget(applicationIconArea(24, toolbar));
    auto* leading = new QWidget(toolbar);
    // This spacer and the trailing one share the spare width, which holds the picker between the
    // two groups of buttons.
    leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(leading);
    toolbar->addWidget(new QLabel(QStringLiteral("Action Type:"), toolbar));
    actionTypePicker_ = new QComboBox(toolbar);
    actionTypePicker_->setAccessibleName(QStringLiteral("Action Type:"));
    // Items are added in the array's order, so a picker index is also an index into
    // blockedItemsFilterChoices: "Read" is 3 in both.
    for (const auto& [label, kind] : blockedItemsFilterChoices)
        actionTypePicker_->addItem(QString::fromLatin1(label));
    toolbar->addWidget(actionTypePicker_);
    auto* trailing = new QWidget(toolbar);
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(trailing);
    reloadButton_ = blockedItemsPageButton("arrow.clockwise", toolbar);
    reloadButton_->setAutoRaise(false);
    toolbar->addWidget(reloadButton_);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    // Qt's title bar has no subtitle: it is the first line of the window.
    subtitle_ = new QLabel(QStringLiteral("Blocked Items"), central);
    subtitle_->setFont(appFont(11));
    layout->addWidget(subtitle_);
    table_ = new QTableView(central);
    // followModel casts the header back to SortArrowHeader without a check, so a header of another
    // type can't be put here alone.
    table_->setHorizontalHeader(new SortArrowHeader(table_));
    // A child of the table, so that deleting the table also deletes this object and its reference
    // to the model.
    tableModel_ = new BlockedItemsTableModel(*model_, table_);
    table_->setModel(tableModel_);
    table_->setSortingEnabled(false);  // the model sorts
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->verticalHeader()->hide();
    table_->setFont(appFont(12));
    installTableCellCopy(table_);
    showPathsWithTheirEnds(*table_, blockedItemsFullPathColumn);
    auto* header = table_->horizontalHeader();
    // Titles smaller than the cells, and never bold for a selected row, as
    // the platform's tables draw them.
    header->setFont(appFont(11));
    header->setHighlightSections(false);
    header->setSortIndicatorShown(true);
    header->setSectionsClickable(true);
    header->setMinimumSectionSize(40);
    for (int column = 0; column < BlockedItemsTableModel::columnCount_; ++column) {
        const auto& shape = blockedItemsColumns()[static_cast<std::size_t>(column)];
        // A column that may grow starts as wide as its title and its closed
        // set of texts need, so a user sees them whole.
        minimumWidths_[static_cast<std::size_t>(column)] =
            shape.fixedWidth
                ? shape.width
                : wholeTextColumnWidth(*table_, column, shape.width,
                                       shape.closedSetTexts ? shape.closedSetTexts() : QStringList());
        header->setSectionResizeMode(column,
                                     shape.fixedWidth ? QHeaderView::Fixed : QHeaderView::Interactive);
        header->resizeSection(column, minimumWidths_[static_cast<std::size_t>(column)]);
    }
    header->setStretchLastSection(true);
    // A column without a maximum may grow, never shrink below its minimum
    // (the sorted one's with room for the arrow).
    QObject::connect(header, &QHeaderView::sectionResized, this, [this, header](int column, int, int size) {
        int minimum = minimumWidths_[static_cast<std::size_t>(column)];
        if (column == header->sortIndicatorSection())
            minimum = wholeTextColumnWidth(*table_, column, minimum, {}, true);
        // resizeSection emits sectionResized again, but that nested call has a size equal to the
        // minimum and stops. With a minimum of 180, a drag to 120 is put back to 180 and the
        // second pass does nothing.
        if (size < minimum) header->resizeSection(column, minimum);
    });
    widenTheSortedColumnForItsArrow(*table_);
    QObject::connect(header, &QHeaderView::sectionClicked, this,
                     [this](int column) { headerClicked(column); });
    layout->addWidget(table_);
    setCentralWidget(central);
    central->setMinimumSize(1200, 400);

    loadingSheet_ = new BlockedItemsLoadingSheet(this, [this] {
        // Only the flag is cleared, and only while a reload runs. The load itself isn't called
        // back: an answer that comes later still fills the table.
        if (model_->isReloadInProgress().value()) model_->setIsReloadInProgress(false);
    });

    QObject::connect(backButton_, &QToolButton::clicked, this, [this] { model_->pageBackward(); });
    QObject::connect(forwardButton_, &QToolButton::clicked, this, [this] { model_->pageForward(); });
    QObject::connect(reloadButton_, &QToolButton::clicked, this, [this] { model_->reloadBlockedItems(); });
    // activated comes from a user's choice and not from setCurrentIndex, so followModel can move
    // the picker without setting the filter again.
    QObject::connect(actionTypePicker_, QOverload<int>::of(&QComboBox::activated), this, [this](int choice) {
        if (choice < 0 || choice >= static_cast<int>(blockedItemsFilterChoices.size())) return;
        model_->setFilterByActionType(blockedItemsFilterChoices[static_cast<std::size_t>(choice)].second);
    });
    tableModel_->didReset = [this] { makeViewButtons(); };
    subscription_ = model_->objectWillChange().connect([this] { update_.request(); });
    // The controls need their first state before any change has been signalled.
    followModel();
}

// Members are destroyed after this body but before the base class deletes the child widgets. Left
// to that, the table and its model would outlive model_ and hold a dangling reference.
BlockedItemsWindow::~BlockedItemsWindow() {
    // The views go before the model they read.
    delete table_;
    table_ = nullptr;
}

void BlockedItemsWindow::showWindow() {
    // Takes the larger of each dimension: a window too small for its contents grows, and one the
    // user made larger keeps its size.
    resize(size().expandedTo(minimumSizeHint()));
    setPositionToCenter(*this);
    bringToFront(*this);
    // Comes after the window is brought up, because followModel opens the sheet only over a
    // visible window.
    model_->reloadBlockedItems();
}

// Null for a row without a button, for a row out of range, and during a reset, when index() gives
// an invalid index.
QPushButton* BlockedItemsWindow::viewButton(int row) const {
    QWidget* cell = table_->indexWidget(tableModel_->index(row, 0));
    return cell ? cell->findChild<QPushButton*>() : nullptr;
}

void BlockedItemsWindow::closeEvent(QCloseEvent* event) {
    model_->emptyForClosedWindow();
    // Hidden here whatever state the model is in, since followModel hides the sheet only when no
    // reload is running.
    loadingSheet_->hide();
    event->accept();  // hidden, kept for the next showing
}

// Reads the whole state each time instead of tracking what changed, so one run can stand for
// several changes and a repeated run does no harm.
void BlockedItemsWindow::followModel() {
    backButton_->setEnabled(model_->isCanPageBackward().value());
    forwardButton_->setEnabled(model_->isCanPageForward().value());
    const bool reloading = model_->isReloadInProgress().value();
    actionTypePicker_->setEnabled(!reloading);
    reloadButton_->setEnabled(!reloading);
    for (std::size_t choice = 0; choice < blockedItemsFilterChoices.size(); ++choice) {
        if (blockedItemsFilterChoices[choice].second == model_->filterByActionType()) {
            actionTypePicker_->setCurrentIndex(static_cast<int>(choice));
        }
    }
    const auto& order = model_->sortComparator();
    // Only the first sort key gets an arrow; with no order set, the header is left as it is.
    if (!order.empty()) {
        for (int column = 0; column < BlockedItemsTableModel::columnCount_; ++column) {
            if (blockedItemsColumns()[static_cast<std::size_t>(column)].sortKey == order.front().key) {
                static_cast<SortArrowHeader*>(table_->horizontalHeader())
                    ->showSortOrder(column, order.front().order);
            }
        }
    }
    // Checking the sheet's own visibility keeps repeated runs from opening it twice. open()
    // returns at once, whereas exec() would hold up this update until the sheet closed.
    if (reloading && isVisible() && !loadingSheet_->isVisible()) {
        loadingSheet_->open();
    } else if (!reloading && loadingSheet_->isVisible()) {
        loadingSheet_->hide();
    }
}

// A new column starts forward, and a click on the column already sorted turns it round. From
// Date/Time forward, a click on Date/Time gives reverse, and a click on Full Path then gives Full
// Path forward.
void BlockedItemsWindow::headerClicked(int column) {
    const auto& key = blockedItemsColumns()[static_cast<std::size_t>(column)].sortKey;
    if (!key) return;
    const auto& order = model_->sortComparator();
    SortOrder direction = SortOrder::forward;
    if (!order.empty() && order.front().key == *key) {
        direction = order.front().order == SortOrder::forward ? SortOrder::reverse : SortOrder::forward;
    }
    // Replaces the whole order with a single key, so the column sorted before doesn't stay on as a
    // tie-breaker.
    model_->setSortComparator({{*key, direction}});
}

void BlockedItemsWindow::makeViewButtons() {
    const auto& rows = model_->displayedItems().value();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].info.actionId() != QMPolicyActionId::denyWithRequest) continue;
        // Made without a parent, as setIndexWidget hands it to the table, which deletes it at the
        // next reset. The wrapper lets the stretches centre the 72-wide button in the 100-wide
        // column.
        auto* cell = new QWidget();
        auto* layout = new QHBoxLayout(cell);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new QPushButton(QStringLiteral("View"), cell);
        button->setFixedWidth(72);
        layout->addStretch();
        layout->addWidget(button);
        layout->addStretch();
        // A copy for the click handler, because the rows may be replaced before the button is
        // clicked.
        const NotificationFileInfo info = rows[row].info;
        QObject::connect(button, &QPushButton::clicked, cell, [this, info] { showRequestAccess(info); });
        // Relies on resetting_ being false by now: during a reset index() would be invalid, and
        // setIndexWidget ignores an invalid index.
        table_->setIndexWidget(tableModel_->index(static_cast<int>(row), 0), cell);
    }
}

void BlockedItemsWindow::showRequestAccess(const NotificationFileInfo& info) {
    // The delegate is looked up at the click: it may have gone or changed.
    if (const auto delegate = model_->delegate()) delegate->requestAccess(info);
}

}  // namespace qm::app
