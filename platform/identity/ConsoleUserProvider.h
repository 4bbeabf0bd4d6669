#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"

namespace qm {

// Who owns the console: the user of the active graphical session. Programs
// ask the process-wide provider; tests install their own.
class ConsoleUserProvider {
  public:
    virtual ~ConsoleUserProvider() = default;
    // The console user's name, or none when nobody owns the console.
    virtual std::optional<std::string> consoleUser() const = 0;
};

// The QUILLMARK_CONSOLE_USER setting (environment, see environmentSetting)
// when it is set and not empty; otherwise the user of the active session of seat0 as the login
// manager records it under /run/systemd (read through the system root).
class SessionConsoleUserProvider final : public ConsoleUserProvider {
  public:
    std::optional<std::string> consoleUser() const override;
};

// Always the same answer; for tests and demos.
class FixedConsoleUserProvider final : public ConsoleUserProvider {
  public:
    explicit FixedConsoleUserProvider(std::optional<std::string> user) : user_(std::move(user)) {}
    std::optional<std::string> consoleUser() const override { return user_; }

  private:
    std::optional<std::string> user_;
};

// The process-wide provider: a SessionConsoleUserProvider unless a test
// installed another.
std::shared_ptr<ConsoleUserProvider> consoleUserProvider();

// Whether `uid` is the console user's: the process-wide provider's user, as
// the process-wide account directory names it. False when nobody owns the
// console or the directory cannot answer.
bool isConsoleUserUid(uid_t uid);

// Test seam: installs a provider for the lifetime of the object, then restores
// the previous one.
class ScopedConsoleUserProvider : public ProcessWide<ConsoleUserProvider>::Scoped {
  public:
    explicit ScopedConsoleUserProvider(std::shared_ptr<ConsoleUserProvider> provider);
};

}  // namespace qm
