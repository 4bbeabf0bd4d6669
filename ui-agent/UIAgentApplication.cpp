/*
 * Makes SIGTERM an event of the Qt loop and puts quit requests to the delegate.
 * holdTerminationSignal() must come first, so that the signal stays pending; the constructor then
 * opens a descriptor that reports it and a notifier that wakes the loop. The handler tells the
 * delegate and ends the loop, after which exec() waits for drawings still under way.
 */
#include "ui-agent/UIAgentApplication.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>

#include "ui-agent/AppDelegate.h"
#include "ui-agent/CaptchaViewModel.h"

namespace qm::uiagent {
namespace {

sigset_t terminationSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void UIAgentApplication::holdTerminationSignal() {
    const sigset_t set = terminationSignal();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

UIAgentApplication::UIAgentApplication(QApplication& application, std::shared_ptr<AppDelegate> delegate)
    : application_(application), delegate_(std::move(delegate)) {
    QApplication::setQuitOnLastWindowClosed(false);
    application_.installEventFilter(this);
    const sigset_t set = terminationSignal();
    // Non-blocking, so the read loop in terminationSignalled() ends once no signal is left instead
    // of hanging the main thread.
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals_) {
        notifier_ = std::make_unique<QSocketNotifier>(signals_.get(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                         [this] { terminationSignalled(); });
    }
}

UIAgentApplication::~UIAgentApplication() {
    application_.removeEventFilter(this);
}

int UIAgentApplication::exec() {
    const int status = QApplication::exec();
    // However the loop ended, nothing may still paint once main's objects
    // and the application go.
    CaptchaViewModel::waitForDrawings();
    return status;
}

bool UIAgentApplication::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &application_ && event->type() == QEvent::Quit &&
        !delegate_->applicationShouldTerminate()) {
        // Returning true keeps the event from the application, whose own handling would end the
        // loop.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void UIAgentApplication::terminationSignalled() {
    signalfd_siginfo info{};
    bool terminated = false;
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGTERM) terminated = true;
    if (!terminated) return;
    // A further SIGTERM then cannot run the delegate's shutdown a second time.
    notifier_->setEnabled(false);
    delegate_->applicationWillTerminate();
    // exit() ends the loop without a Quit event, so the filter above cannot refuse it.
    QCoreApplication::exit(0);
}

}  // namespace qm::uiagent
