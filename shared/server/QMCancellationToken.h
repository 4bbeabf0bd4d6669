#pragma once

#include <functional>
#include <memory>

namespace qm {

// Lets one party stop work that another runs. Copies share one state: any
// copy may cancel, every copy sees it. A default-constructed token starts
// uncancelled and is cancellable like any other.
class QMCancellationToken {
  public:
    QMCancellationToken();

    void cancel() const;
    bool isCancelled() const;

    // While the returned registration lives, cancel() calls `handler` (once,
    // on the cancelling thread). If the token is already cancelled the handler
    // runs at once. Destroying the registration waits for a running handler,
    // so whatever the handler touches may be released right after it.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept = default;
        ~Registration();

      private:
        friend class QMCancellationToken;
        struct Entry;
        std::shared_ptr<Entry> entry_;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> handler) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qm
