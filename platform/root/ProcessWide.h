#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qm {

// One process-wide instance of a service (the clock, the alias resolver, the
// console-user provider, …), made on first use, with the test seam every such
// instance needs: Scoped installs another instance for its own lifetime and
// then puts the previous one back. Readers share the lock, so a service asked
// for on a hot path never waits for another reader.
template <class T>
class ProcessWide {
public:
    using Factory = std::shared_ptr<T> (*)();

    explicit ProcessWide(Factory makeDefault) : makeDefault_(makeDefault) {}

    std::shared_ptr<T> get() {
        {
            std::shared_lock lock(mutex_);
            if (instance_) return instance_;
        }
        std::unique_lock lock(mutex_);
        if (!instance_) instance_ = makeDefault_();
        return instance_;
    }

    std::shared_ptr<T> exchange(std::shared_ptr<T> replacement) {
        std::unique_lock lock(mutex_);
        return std::exchange(instance_, std::move(replacement));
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
    std::shared_mutex mutex_;
    std::shared_ptr<T> instance_;
};

}  // namespace qm
