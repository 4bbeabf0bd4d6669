#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/root/ProcessWide.h"

namespace qm {

enum class AlertStyle { warning, critical, informational };

// One modal alert: the title is the main text, one "OK" button closes it.
struct Alert {
    std::string title;
    std::string informativeText;
    AlertStyle style = AlertStyle::warning;
    bool operator==(const Alert&) const = default;
};

// Shows an alert modally on the calling (main) thread and returns once the
// user pressed "OK". The window system's presenter is installed by the
// program; tests install one that records instead of blocking.
class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    virtual void present(const Alert& alert) = 0;
};

// For a process nobody watches on a screen (a terminal, a script): each alert
// is one printed line, its title, ": " and its text, and returns at once.
class PrintedAlertPresenter : public AlertPresenter {
  public:
    // None: standard output.
    explicit PrintedAlertPresenter(std::function<void(const std::string&)> print = {});
    void present(const Alert& alert) override;

  private:
    std::function<void(const std::string&)> print_;
};

class AlertDialogs {
  public:
    AlertDialogs() = delete;

    static void show(const std::string& title, const std::string& informativeText, AlertStyle style);

    static std::shared_ptr<AlertPresenter> presenter();
    static void setPresenter(std::shared_ptr<AlertPresenter> presenter);

    // Test seam: installs a presenter for the lifetime of the object.
    class Scoped : public ProcessWide<AlertPresenter>::Scoped {
      public:
        explicit Scoped(std::shared_ptr<AlertPresenter> presenter);
    };
};

}  // namespace qm
