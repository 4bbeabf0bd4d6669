#pragma once

#include <QAbstractTableModel>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "app/BlockedItemsModel.h"
#include "app/DeferredUpdate.h"
#include "app/Published.h"
#include "shared/foundation/QMTimeFormatter.h"

class QCloseEvent;

namespace qm::app {

// The blocked-items model's current page as a Qt table model. It is told of a
// change of the page before it happens and resets itself around it, so the
// view never reads a page half replaced.
class BlockedItemsTableModel : public QAbstractTableModel {
  public:
    static constexpr int columnCount_ = 8;

    explicit BlockedItemsTableModel(BlockedItemsModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // After each reset (the rows' "View" buttons are made again then).
    std::function<void()> didReset;

  private:
    BlockedItemsModel& model_;
    QMTimeFormatter timeFormatter_;
    bool resetting_ = false;
    DeferredUpdate endReset_;
    Subscription subscription_;
};

// The sheet over the window while a reload runs.
class BlockedItemsLoadingSheet : public QDialog {
  public:
    explicit BlockedItemsLoadingSheet(QWidget* parent, std::function<void()> cancel);
    QPushButton* cancelButton() const { return cancelButton_; }

  private:
    QPushButton* cancelButton_;
};

// The window in which the user sees what the agent blocked, a page at a time,
// filters by kind of action, sorts by a column, reloads, and asks for access
// to an item whose policy allows a request. Closing hides it and empties its
// rows; showWindow brings it back with a fresh load.
class BlockedItemsWindow : public QMainWindow {
  public:
    static constexpr int pageButtonsWidth = 20;

    explicit BlockedItemsWindow(QWidget* parent = nullptr);
    ~BlockedItemsWindow() override;

    BlockedItemsModel& model() { return *model_; }

    // Centres the window on the screen, brings it to the front and reloads.
    void showWindow();

    QTableView* table() const { return table_; }
    BlockedItemsTableModel* tableModel() const { return tableModel_; }
    QToolButton* backButton() const { return backButton_; }
    QToolButton* forwardButton() const { return forwardButton_; }
    QToolButton* reloadButton() const { return reloadButton_; }
    QComboBox* actionTypePicker() const { return actionTypePicker_; }
    QLabel* subtitle() const { return subtitle_; }
    BlockedItemsLoadingSheet* loadingSheet() const { return loadingSheet_; }
    // The row's "View" button, or none.
    QPushButton* viewButton(int row) const;
    // The least width of each column: the fixed ones exactly, the others
    // as wide as their titles and closed sets of texts need.
    int minimumColumnWidth(int column) const { return minimumWidths_.at(static_cast<std::size_t>(column)); }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void followModel();
    void headerClicked(int column);
    void makeViewButtons();
    void showRequestAccess(const NotificationFileInfo& info);

    std::unique_ptr<BlockedItemsModel> model_;
    QTableView* table_;
    BlockedItemsTableModel* tableModel_;
    QToolButton* backButton_;
    QToolButton* forwardButton_;
    QToolButton* reloadButton_;
    QComboBox* actionTypePicker_;
    QLabel* subtitle_;
    std::array<int, BlockedItemsTableModel::columnCount_> minimumWidths_{};
    BlockedItemsLoadingSheet* loadingSheet_;
    DeferredUpdate update_;
    Subscription subscription_;
};

}  // namespace qm::app
