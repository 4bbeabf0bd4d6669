/*
 * Passes each alert to the one presenter installed for the process, kept in a slot that show(),
 * presenter(), setPresenter() and Scoped share. Until a program installs its own, alerts are
 * dropped silently and show() returns at once.
 */
#include "shared/ui/AlertDialogs.h"

#include <iostream>
#include <utility>

namespace qm {

namespace {

// Until a program installs its window system's presenter there is no screen
// to show an alert on.
class NoScreenPresenter : public AlertPresenter {
  public:
    void present(const Alert&) override {}
};

// Made on first use, so it is ready even for a call made while other statics are still being
// initialised.
ProcessWide<AlertPresenter>& slot() {
    static ProcessWide<AlertPresenter> instance(
        []() -> std::shared_ptr<AlertPresenter> { return std::make_shared<NoScreenPresenter>(); });
    return instance;
}

}  // namespace

PrintedAlertPresenter::PrintedAlertPresenter(std::function<void(const std::string&)> print)
    : print_(std::move(print)) {}

void PrintedAlertPresenter::present(const Alert& alert) {
    const std::string line = alert.title + ": " + alert.informativeText;
    // An empty function would throw when called, so it selects standard output instead.
    if (print_) {
        print_(line);
    } else {
        std::cout << line << std::endl;
    }
}

void AlertDialogs::show(const std::string& title, const std::string& informativeText, AlertStyle style) {
    slot().get()->present(Alert{title, informativeText, style});
}

std::shared_ptr<AlertPresenter> AlertDialogs::presenter() {
    return slot().get();
}

void AlertDialogs::setPresenter(std::shared_ptr<AlertPresenter> presenter) {
    slot().exchange(std::move(presenter));
}

AlertDialogs::Scoped::Scoped(std::shared_ptr<AlertPresenter> presenter)
    : ProcessWide<AlertPresenter>::Scoped(slot(), std::move(presenter)) {}

}  // namespace qm
