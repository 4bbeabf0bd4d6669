// The main application as a user meets it, for the integration runs: put in
// the installed application's place under a test's system root, it runs the
// program's own entry and wiring, and writes what the user would see, each
// with the monotonic clock's time in nanoseconds, to the file named by
// QUILLMARK_APP_DRIVER_RECORD (one line each, appended; the launch runner
// hands QUILLMARK_ variables on to the programs it starts):
//
//   window-icon <w>x<h> <t>     the program's icon as set at start, with the
//                               size of its picture ("none" without one)
//   menu-shown <t>              the status menu exists
//   menu-enabled <t>            its agent items were first enabled
//   activation-requested <t>    the extension's activation was submitted
//
// QUILLMARK_APP_DRIVER_SCRIPT then acts as the user once the menu is enabled:
//
//   audit     opens the realtime audit window from the menu, presses Start,
//             writes "audit-started <t>" and "audit-batch <rows> <t>" for every
//             batch the agent sends, "audit-row <title>=<text>|… <t>" for every
//             row the window's table shows that it did not show before, and
//             after three batches with rows closes the window ("audit-closed <t>")
//   audit-on-request
//             as audit, once a file "start-audit" is beside the record (a run
//             that starts the agent after the application asks once the
//             agent has the application's link)
//   blocked   opens the blocked items window from the menu and, once rows are
//             listed, writes "blocked-listed <rows> <view buttons> <t>" and
//             presses the first row's "View" ("view-pressed <t>")
//   alerts    from the start, in any mode ("-uninstall" too), reads every
//             alert shown ("alert <title>|<text> <t>") and presses its first
//             button, as a person at the screen would
//   reset-history
//             picks "Reset History" in the menu ("reset-history-picked <t>"),
//             answering alerts as "alerts" does
//   save-logs once "Save System Logs" is shown and enabled (the agent turned
//             the debug items on), picks it ("save-logs-picked <t>"),
//             answering alerts as "alerts" does; and at every change of the
//             item "menu-item <title> enabled|disabled <t>"
//
// The program runs until SIGTERM, as the application does.
#include <time.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/AppDelegate.h"
#include "app/program/AppProgram.h"
#include "app/widgets/AppWindowHolders.h"
#include "app/widgets/StatusBarMenu.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ui/AlertText.h"

namespace {

using namespace qm;
using namespace qm::app;

long long monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void record(const std::string& what) {
    static std::mutex mutex;
    const char* file = std::getenv("QUILLMARK_APP_DRIVER_RECORD");
    if (!file || !*file) return;
    const std::string line = what + " " + std::to_string(monotonicNanoseconds()) + "\n";
    const std::lock_guard lock(mutex);
    std::ofstream(file, std::ios::app) << line << std::flush;
}

std::string script() {
    const char* chosen = std::getenv("QUILLMARK_APP_DRIVER_SCRIPT");
    return chosen ? chosen : "";
}

struct Driven {
    std::weak_ptr<AppDelegate> delegate;
    std::shared_ptr<StatusBarMenu> menu;
    std::shared_ptr<RealtimeUnifiedAuditWindowHolder> audit;
    std::shared_ptr<BlockedItemsWindowHolder> blocked;
    int batches = 0;
};

Driven& driven() {
    static Driven state;
    return state;
}

void pressFirstViewWhenListed() {
    auto* timer = new QTimer();
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        BlockedItemsWindow& window = driven().blocked->window();
        const int rows = window.tableModel()->rowCount();
        if (rows == 0) return;
        timer->stop();
        timer->deleteLater();
        int buttons = 0;
        QPushButton* first = nullptr;
        for (int row = 0; row < rows; ++row)
            if (QPushButton* button = window.viewButton(row)) {
                ++buttons;
                if (!first) first = button;
            }
        record("blocked-listed " + std::to_string(rows) + " " + std::to_string(buttons));
        if (first) {
            first->click();
            record("view-pressed");
        }
    });
    timer->start();
}

void startAudit() {
    const auto delegate = driven().delegate.lock();
    if (!delegate || !driven().audit) return;
    delegate->realtimeUnifiedAuditPressed();
    driven().audit->window().startStopButton()->button()->click();
    record("audit-started");
}

void startAuditWhenRequested() {
    const char* file = std::getenv("QUILLMARK_APP_DRIVER_RECORD");
    if (!file || !*file) return;
    const auto request = std::filesystem::path(file).parent_path() / "start-audit";
    auto* timer = new QTimer();
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, request] {
        std::error_code unreadable;
        if (!std::filesystem::exists(request, unreadable)) return;
        timer->stop();
        timer->deleteLater();
        startAudit();
    });
    timer->start();
}

// Every alert shown, read and dismissed as a person at the screen would.
void answerAlerts() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    auto* timer = new QTimer();
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->buttons().isEmpty()) continue;
            // As read: the line breaks and joiners an alert sets are layout.
            record("alert " + qm::AlertText::asRead(box->text()).toStdString() + "|" +
                   qm::AlertText::asRead(box->informativeText()).toStdString());
            box->buttons().front()->click();
        }
    });
    timer->start();
}

QAction* menuItem(const QString& title) {
    if (!driven().menu) return nullptr;
    for (QAction* item : driven().menu->menu().actions())
        if (item->text() == title) return item;
    return nullptr;
}

// Picks the item, as a person would, once it is shown and enabled.
void pickWhenOffered(const QString& title, const std::string& picked) {
    auto* timer = new QTimer();
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, title, picked] {
        QAction* item = menuItem(title);
        if (!item || !item->isVisible() || !item->isEnabled()) return;
        timer->stop();
        timer->deleteLater();
        item->trigger();
        record(picked);
    });
    timer->start();
}

void actAsTheUser() {
    const auto delegate = driven().delegate.lock();
    if (!delegate) return;
    const std::string chosen = script();
    if (chosen == "audit") {
        startAudit();
    } else if (chosen == "audit-on-request") {
        startAuditWhenRequested();
    } else if (chosen == "blocked" && driven().blocked) {
        delegate->blockedItemsPressed();
        pressFirstViewWhenListed();
    } else if (chosen == "reset-history") {
        pickWhenOffered("Reset History", "reset-history-picked");
    } else if (chosen == "save-logs") {
        pickWhenOffered(StatusBarMenu::saveSystemLogsTitle, "save-logs-picked");
    }
}

// The menu as made, noting when it is shown and first enabled.
class RecordedMenu : public AppStatusMenuControl {
  public:
    explicit RecordedMenu(std::shared_ptr<AppStatusMenuControl> menu) : menu_(std::move(menu)) {
        record("menu-shown");
    }
    void setSaveSystemLogsState(bool enabled, bool saving) override {
        menu_->setSaveSystemLogsState(enabled, saving);
        if (script() == "save-logs")
            record(std::string("menu-item ") +
                   (saving ? StatusBarMenu::savingSystemLogsTitle : StatusBarMenu::saveSystemLogsTitle) +
                   (enabled ? " enabled" : " disabled"));
    }
    void setMenuItemsEnabled(bool enabled) override {
        menu_->setMenuItemsEnabled(enabled);
        if (!enabled || enabledOnce_) return;
        enabledOnce_ = true;
        record("menu-enabled");
        DispatchQueue::main().async([] { actAsTheUser(); });
    }
    void setDebugItemsVisible(bool visible) override { menu_->setDebugItemsVisible(visible); }

  private:
    std::shared_ptr<AppStatusMenuControl> menu_;
    bool enabledOnce_ = false;
};

class RecordedInstaller : public AgentExtensionInstaller {
  public:
    explicit RecordedInstaller(std::shared_ptr<AgentExtensionInstaller> installer)
        : installer_(std::move(installer)) {}
    void install() override {
        record("activation-requested");
        installer_->install();
    }
    void enableNetworkFilter() override { installer_->enableNetworkFilter(); }
    bool isInstalled() const override { return installer_->isInstalled(); }
    void setAppCommunication(std::weak_ptr<AppCommunication> communication) override {
        installer_->setAppCommunication(std::move(communication));
    }

  private:
    std::shared_ptr<AgentExtensionInstaller> installer_;
};

class RecordedAuditWindow : public AppAuditWindowControl {
  public:
    explicit RecordedAuditWindow(std::shared_ptr<RealtimeUnifiedAuditWindowHolder> holder)
        : holder_(std::move(holder)) {}
    void bringToFront() override { holder_->bringToFront(); }
    bool isVisible() const override { return holder_->isVisible(); }
    void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>& events) override {
        holder_->addEvents(events);
        record("audit-batch " + std::to_string(events.size()));
        recordNewRows();
        if (!events.empty() && ++driven().batches == 3) {
            holder_->window().close();
            record("audit-closed");
        }
    }

  private:
    // The rows as the table shows them, each cell under its column's title.
    void recordNewRows() {
        const QAbstractItemModel* table = holder_->window().table()->tableModel();
        for (int row = 0; row < table->rowCount(); ++row) {
            QString text;
            for (int column = 0; column < table->columnCount(); ++column) {
                if (column > 0) text += "|";
                text += table->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString() + "=" +
                        table->data(table->index(row, column), Qt::DisplayRole).toString();
            }
            const std::string shown = text.simplified().toStdString();
            if (recorded_.insert(shown).second) record("audit-row " + shown);
        }
    }

    std::shared_ptr<RealtimeUnifiedAuditWindowHolder> holder_;
    std::set<std::string> recorded_;
};

}  // namespace

int main(int argc, char** argv) {
    AppProgram::Seams seams;
    seams.adjust = [](AppDelegateCollaborators& collaborators) {
        if (auto makeMenu = collaborators.makeStatusMenu)
            collaborators.makeStatusMenu =
                [makeMenu](
                    std::weak_ptr<StatusMenuActions> actions) -> std::shared_ptr<AppStatusMenuControl> {
                auto menu = makeMenu(std::move(actions));
                if (!menu) return nullptr;
                driven().menu = std::dynamic_pointer_cast<StatusBarMenu>(menu);
                return std::make_shared<RecordedMenu>(std::move(menu));
            };
        if (auto makeInstaller = collaborators.makeExtensionInstaller)
            collaborators.makeExtensionInstaller =
                [makeInstaller](
                    std::weak_ptr<AppDelegate> delegate) -> std::shared_ptr<AgentExtensionInstaller> {
                auto installer = makeInstaller(std::move(delegate));
                if (!installer) return nullptr;
                return std::make_shared<RecordedInstaller>(std::move(installer));
            };
        collaborators.makeRealtimeUnifiedAuditWindow =
            [](std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate)
            -> std::shared_ptr<AppAuditWindowControl> {
            driven().audit = std::make_shared<RealtimeUnifiedAuditWindowHolder>(std::move(delegate));
            return std::make_shared<RecordedAuditWindow>(driven().audit);
        };
        collaborators.makeBlockedItemsWindow = [](std::weak_ptr<BlockedItemsModelDelegate> delegate) {
            driven().blocked = std::make_shared<BlockedItemsWindowHolder>(std::move(delegate));
            return std::static_pointer_cast<AppWindowControl>(driven().blocked);
        };
    };
    seams.made = [](const std::shared_ptr<AppDelegate>& delegate) {
        driven().delegate = delegate;
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            const QIcon icon = QApplication::windowIcon();
            const QSize size = icon.availableSizes().isEmpty() ? QSize() : icon.availableSizes().front();
            record(icon.isNull()
                       ? std::string("window-icon none")
                       : "window-icon " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
        }
        const std::string chosen = script();
        if (chosen == "alerts" || chosen == "reset-history" || chosen == "save-logs") answerAlerts();
    };
    AppProgram::run(argc, argv, seams);
}
