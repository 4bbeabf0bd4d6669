#pragma once

#include <QObject>
#include <memory>

#include "platform/root/UniqueFd.h"

class QApplication;
class QSocketNotifier;

namespace qm::uiagent {

class AppDelegate;

// Runs the UI agent's application: no main window, and it never quits on its
// own: closing its last window does not end it, and a quit request is put to
// the delegate, which refuses it. The process ends on SIGTERM (its runner's,
// when the user's last session ends), taken on the main thread: the
// delegate's applicationWillTerminate(), then the loop ends with 0.
class UIAgentApplication : public QObject {
  public:
    // Keeps SIGTERM from interrupting any thread, so that the main thread
    // takes it in its loop. Called on the main thread before any other
    // thread starts; the threads started after it inherit the mask.
    static void holdTerminationSignal();

    UIAgentApplication(QApplication& application, std::shared_ptr<AppDelegate> delegate);
    ~UIAgentApplication() override;

    // The application's loop: its exit status, once the captcha drawings
    // under way when it ended have ended too.
    int exec();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void terminationSignalled();

    QApplication& application_;
    const std::shared_ptr<AppDelegate> delegate_;
    UniqueFd signals_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qm::uiagent
