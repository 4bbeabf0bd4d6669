#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace qm {

// One process-wide instance of a service (the clock, the alias resolver, the
// console-user provider, …), made on first use, with the test seam every such
// instance needs: Scoped installs another instance for its own lifetime and
// then puts the previous one back. Reads are a single atomic load, so a
// service asked for on a hot path costs no lock.
template <class T>
class ProcessWide {
public:
    using Factory = std::shared_ptr<T> (*)();

    explicit constexpr ProcessWide(Factory makeDefault) : makeDefault_(makeDefault) {}

    std::shared_ptr<T> get() {
        std::shared_ptr<T> current = instance_.load(std::memory_order_acquire);
        if (current) return current;
        std::shared_ptr<T> made = makeDefault_();
        // Another thread may have won the race; every caller sees the winner.
        if (instance_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
        return current;
    }

    std::shared_ptr<T> exchange(std::shared_ptr<T> replacement) {
        return instance_.exchange(std::move(replacement), std::memory_order_acq_rel);
    }

    class Scoped {
    public:
        Scoped(ProcessWide& slot, std::shared_ptr<T> replacement)
            : slot_(slot), previous_(slot.exchange(std::move(replacement))) {}
        ~Scoped() { slot_.exchange(std::move(previous_)); }
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        ProcessWide& slot_;
        std::shared_ptr<T> previous_;
    };

private:
    Factory makeDefault_;
    std::atomic<std::shared_ptr<T>> instance_;
};

}  // namespace qm
