#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSplitter>
#include <QTableView>

#include <array>
#include <memory>
#include <vector>

#include "app/ByteCountFormatter.h"
#include "app/DeferredUpdate.h"
#include "app/Published.h"
#include "app/RealtimeUnifiedAuditContent.h"
#include "app/RealtimeUnifiedAuditModel.h"
#include "app/RealtimeUnifiedAuditTableFollowing.h"
#include "app/widgets/NavigationBarButtons.h"
#include "app/widgets/RealtimeUnifiedAuditEventInfoView.h"
#include "shared/foundation/QMTimeFormatter.h"

class QCloseEvent;

namespace qm::app {

// The live audit's shown rows as a Qt table model, reset around each change.
class RealtimeUnifiedAuditTableModel : public QAbstractTableModel {
  public:
    static constexpr int columnCount_ = 13;

    explicit RealtimeUnifiedAuditTableModel(RealtimeUnifiedAuditModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    std::function<void()> didReset;

  private:
    RealtimeUnifiedAuditModel& model_;
    QMTimeFormatter timeFormatter_;
    ByteCountFormatter byteCountFormatter_;
    bool resetting_ = false;
    DeferredUpdate endReset_;
    Subscription subscription_;
};

// The live-audit table: thirteen columns, sorted by the model when a header is
// clicked, following the newest row. Qt tells a cell neither when it appears
// nor when it leaves, so after each scroll, resize and change of rows the
// table looks whether the last row's first cell meets the viewport.
class RealtimeUnifiedAuditTable : public QTableView {
  public:
    RealtimeUnifiedAuditTable(RealtimeUnifiedAuditModel& model, RealtimeUnifiedAuditContent& content,
                              QWidget* parent = nullptr);

    RealtimeUnifiedAuditTableModel* tableModel() const { return tableModel_; }
    RealtimeUnifiedAuditTableFollowing& following() { return following_; }
    bool lastRowCellShown() const { return lastRowCellShown_; }
    // The least width of each column: Date/Time exactly, the others as wide
    // as their titles and closed sets of texts need.
    int minimumColumnWidth(int column) const { return minimumWidths_.at(static_cast<std::size_t>(column)); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    void scrollToLastRow();
    void checkLastRowCell();
    void headerClicked(int column);
    void rowsReset();
    void showModelSortOrder();

    RealtimeUnifiedAuditModel& model_;
    RealtimeUnifiedAuditContent& content_;
    RealtimeUnifiedAuditTableModel* tableModel_;
    RealtimeUnifiedAuditTableFollowing following_;
    std::array<int, RealtimeUnifiedAuditTableModel::columnCount_> minimumWidths_{};
    bool lastRowCellShown_ = false;
    bool selecting_ = false;
};

// The realtime unified audit window: the table above the selected event's
// details, the search field and the Start/Stop, Now and Clear controls.
// Closing hides it, empties it and stops the feed.
class RealtimeUnifiedAuditWindow : public QMainWindow {
  public:
    explicit RealtimeUnifiedAuditWindow(std::shared_ptr<Clock> clock = currentClock(),
                                        QWidget* parent = nullptr);
    ~RealtimeUnifiedAuditWindow() override;

    RealtimeUnifiedAuditModel& model() { return *model_; }
    RealtimeUnifiedAuditContent& content() { return *content_; }

    // One batch from the agent, on the main thread.
    void addEvents(std::vector<RealtimeUnifiedAuditEventInfo> events);

    RealtimeUnifiedAuditTable* table() const { return table_; }
    RealtimeUnifiedAuditEventInfoView* detail() const { return detail_; }
    QLineEdit* searchField() const { return searchField_; }
    QLabel* subtitle() const { return subtitle_; }
    NavigationBarToggleButtonWidget* startStopButton() const { return startStop_; }
    NavigationBarToggleButtonWidget* nowButton() const { return now_; }
    NavigationBarButtonWidget* clearButton() const { return clear_; }
    QSplitter* splitter() const { return splitter_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void followModel();

    std::unique_ptr<RealtimeUnifiedAuditModel> model_;
    std::unique_ptr<RealtimeUnifiedAuditContent> content_;
    QSplitter* splitter_;
    RealtimeUnifiedAuditTable* table_;
    RealtimeUnifiedAuditEventInfoView* detail_;
    QLineEdit* searchField_;
    QLabel* subtitle_;
    NavigationBarToggleButtonWidget* startStop_;
    NavigationBarToggleButtonWidget* now_;
    NavigationBarButtonWidget* clear_;
    DeferredUpdate update_;
    Subscription subscription_;
};

}  // namespace qm::app
