/*
 * Keeps a floating pop-up in step with a shared list of maintenance modes. Each change of the list
 * queues a rebuild on the main queue, which keeps, replaces, adds or deletes rows and then fits
 * the window to them. The content observes the list for its rows, while the window object is the
 * list's delegate and is told when to show or hide. A row's end travels the other way: its
 * callback marks the entry in the list, and the rebuild that follows takes the row away.
 */
#include "ui-agent/MaintenancePopUpWindow.h"

#include <algorithm>
#include <set>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ui/Screens.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/ui/QMWindowHelpers.h"
#include "ui-agent/MaintenanceModeView.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {

MaintenancePopUpContent::MaintenancePopUpContent(std::shared_ptr<MaintenanceModesListModel> mml,
                                                 std::shared_ptr<QMNetworkRequest> networkRequest,
                                                 std::shared_ptr<SessionStorage> sessionStorage,
                                                 QWidget* parent)
    : QWidget(parent),
      mml_(std::move(mml)),
      networkRequest_(std::move(networkRequest)),
      sessionStorage_(std::move(sessionStorage)),
      self_(std::make_shared<MaintenancePopUpContent*>(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    column->setSpacing(stackSpacing);
    column->setSizeConstraint(QLayout::SetFixedSize);
    setAttribute(Qt::WA_TranslucentBackground);

    // The observer is not taken off the list, which other owners may keep alive longer than this
    // widget. Both lambdas therefore hold `self_` weakly: it expires with the widget, and a
    // rebuild still queued then does nothing.
    std::weak_ptr<MaintenancePopUpContent*> self = self_;
    mml_->addObserver([self] {
        // A row may be what changed the list, from inside its own timer or
        // request: it is replaced once that has returned.
        DispatchQueue::main().async([self] {
            if (auto content = self.lock()) (*content)->rebuild();
        });
    });
    // Entries already in the list get their rows now, without waiting for a first change.
    rebuild();
}

// The rows are child widgets, so QWidget's destructor deletes them; the pointers in `rowsById_`
// and `rows_` own nothing.
MaintenancePopUpContent::~MaintenancePopUpContent() = default;

std::vector<MaintenanceModeView*> MaintenancePopUpContent::rows() const {
    return rows_;
}

void MaintenancePopUpContent::rebuild() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    std::vector<MaintenanceModeView*> rows;
    std::set<std::string> visible;
    for (const auto& entry : mml_->modes()) {
        // An ended entry stays in the list but out of `visible`, so the sweep below deletes its
        // row.
        if (entry.endedByUser) continue;
        visible.insert(entry.id);
        auto found = rowsById_.find(entry.id);
        if (found != rowsById_.end() && found->second->mode() == entry) {
            rows.push_back(found->second);
            continue;
        }
        // An entry replaced under the same id (another type, other dates)
        // gets a row of its own: the old one would show the old sentence
        // and count down to the old end.
        if (found != rowsById_.end()) {
            column->removeWidget(found->second);
            delete found->second;
            rowsById_.erase(found);
        }
        // The callback owns neither the list nor the entry: the list is held weakly, and the id is
        // copied because `entry` is only a reference for the length of this loop.
        std::weak_ptr<MaintenanceModesListModel> list = mml_;
        auto* row = new MaintenanceModeView(
            entry, networkRequest_, sessionStorage_,
            [list, id = entry.id] {
                if (auto model = list.lock()) model->remove(id, true);
            },
            mml_->clock(), this);
        row->setRowWidth(contentWidth);
        std::weak_ptr<MaintenancePopUpContent*> self = self_;
        row->endWidened = [self] {
            if (auto content = self.lock()) (*content)->alignEndButtons();
        };
        rowsById_[entry.id] = row;
        rows.push_back(row);
    }
    // Sweeps out the rows whose entries have gone or ended. `erase` returns the next iterator, so
    // the loop steps forward by hand only where it keeps a row.
    for (auto it = rowsById_.begin(); it != rowsById_.end();) {
        if (visible.count(it->first)) {
            ++it;
            continue;
        }
        column->removeWidget(it->second);
        delete it->second;
        it = rowsById_.erase(it);
    }
    // The list is the live rows' before any is shown: a row's first tick,
    // on its showing, may align the others' End buttons.
    rows_ = std::move(rows);
    // `addWidget` appends, so kept rows are taken out first and all are added again in list order.
    // Removal from the layout neither deletes nor hides a row.
    for (auto* row : rows_) column->removeWidget(row);
    for (auto* row : rows_) {
        column->addWidget(row, 0, Qt::AlignHCenter);
        row->show();
    }
    alignEndButtons();
    // With no row to give the column its width, it is set to 300 + 2 * 16 = 332.
    if (rows_.empty()) setFixedWidth(contentWidth + 2 * defaultPadding);

    // The window follows its content's size and keeps its top-right corner.
    if (QWidget* top = window(); top && top != this) {
        // The old geometry must be read before `adjustSize` changes it. `right()` is the last
        // column inside, hence the + 1: from left 100 and width 332 it is 431, and the same width
        // gives 431 - 332 + 1 = 100 again. A hidden window is not moved, as showing it sets its
        // place.
        QRect before = top->geometry();
        top->adjustSize();
        if (top->isVisible()) top->move(before.right() - top->width() + 1, before.top());
    }
}

// Measures what each label needs by its size hint, not the width set earlier, so the common width
// can shrink again once the widest row has gone.
void MaintenancePopUpContent::alignEndButtons() {
    int widest = 0;
    for (auto* row : rows_) widest = std::max(widest, row->endButton()->sizeHint().width());
    for (auto* row : rows_) row->setEndButtonWidth(widest);
}

void MaintenancePopUpContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Read at each painting, so a changed palette shows at the next one.
    QColor background = palette().color(QPalette::Window);
    background.setAlphaF(backgroundOpacity);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(rounded, background);
}

// Borderless, so it is moved by dragging its background.
class MaintenancePopUpWindow::Window : public QWidget {
  public:
    Window() : QWidget(nullptr, floatingWindowType() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_TranslucentBackground);
        // A `unique_ptr` owns the window, so Qt must not delete it on closing.
        setAttribute(Qt::WA_DeleteOnClose, false);
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Keeps where in the window it was grabbed. Pressed at (500, 300) with the window at (480,
        // 290), the offset is (20, 10); a move to (510, 320) then puts the window at (490, 310).
        if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - pos();
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - dragOffset_);
        QWidget::mouseMoveEvent(event);
    }

  private:
    QPoint dragOffset_;
};

std::shared_ptr<MaintenancePopUpWindow> MaintenancePopUpWindow::create(
    std::shared_ptr<QMNetworkRequest> networkRequest, std::shared_ptr<SessionStorage> sessionStorage,
    std::shared_ptr<Clock> clock) {
    std::shared_ptr<MaintenancePopUpWindow> window(
        new MaintenancePopUpWindow(std::move(networkRequest), std::move(sessionStorage), std::move(clock)));
    // Set here and not in the constructor, where no shared pointer to the object exists yet.
    window->modes_->setDelegate(window);
    return window;
}

MaintenancePopUpWindow::MaintenancePopUpWindow(std::shared_ptr<QMNetworkRequest> networkRequest,
                                               std::shared_ptr<SessionStorage> sessionStorage,
                                               std::shared_ptr<Clock> clock)
    : modes_(std::make_shared<MaintenanceModesListModel>(std::move(clock))) {
    if (!networkRequest) networkRequest = std::make_shared<QMNetworkRequest>();
    if (!sessionStorage) sessionStorage = SessionStorage::shared();
    auto window = std::make_unique<Window>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The content is a child of the window and dies with it; `content_` only points to it.
    content_ = new MaintenancePopUpContent(modes_, std::move(networkRequest), std::move(sessionStorage),
                                           window.get());
    layout->addWidget(content_);
    window_ = std::move(window);
}

MaintenancePopUpWindow::~MaintenancePopUpWindow() = default;

void MaintenancePopUpWindow::showMaintenanceWindow() {
    // The size comes first, because the place in the right corner depends on the width.
    window_->adjustSize();
    setPositionToUpRightCorner(*window_);
    window_->setVisible(true);
}

void MaintenancePopUpWindow::hideMaintenanceWindow() {
    window_->setVisible(false);
}

}  // namespace qm::uiagent
