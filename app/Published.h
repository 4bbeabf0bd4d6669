#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qm::app {

// Keeps an observer connected while it lives; destroying or resetting it
// disconnects. Move-only.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
    Subscription(Subscription&& other) noexcept : disconnect_(std::exchange(other.disconnect_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            disconnect_ = std::exchange(other.disconnect_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (disconnect_) std::exchange(disconnect_, nullptr)();
    }

  private:
    std::function<void()> disconnect_;
};

// Observers called in the order they connected. An observer may connect or
// disconnect others, or itself, while the signal fires: the firing goes
// through the observers connected when it began, skipping any disconnected
// since. Main thread only, like everything the views touch.
template <class... Args>
class Signal {
  public:
    using Observer = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription connect(Observer observer) const {
        const uint64_t id = state_->nextId++;
        state_->observers.push_back({id, std::make_shared<Observer>(std::move(observer))});
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            if (const auto state = weak.lock())
                std::erase_if(state->observers, [id](const Slot& slot) { return slot.id == id; });
        });
    }

    void fire(Args... args) const {
        if (state_->observers.empty()) return;
        const auto firing = state_->observers;
        for (const Slot& slot : firing) {
            const bool stillConnected = std::any_of(state_->observers.begin(), state_->observers.end(),
                                                    [&](const Slot& s) { return s.id == slot.id; });
            if (stillConnected) (*slot.observer)(args...);
        }
    }

  private:
    struct Slot {
        uint64_t id;
        std::shared_ptr<Observer> observer;
    };
    struct State {
        uint64_t nextId = 0;
        std::vector<Slot> observers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A value the views observe. Every assignment, equal or not, is announced
// before it is made (first to this value's own observers, then to the whole
// object's), so an observer still reads the old value and schedules its
// update for after the change, as the views do. Equal values are announced
// too: comparing lists of many rows on every assignment would cost more than
// an update that finds nothing new. Only the owner assigns.
template <class T>
class Published {
  public:
    Published(const Signal<>& objectWillChange, T initial)
        : objectWillChange_(objectWillChange), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return value_; }
    [[nodiscard]] Subscription observeWillChange(std::function<void()> observer) const {
        return willChange_.connect(std::move(observer));
    }

    void set(T value) {
        announce();
        value_ = std::move(value);
    }
    // Changes the value in place (a long list is not copied to change it).
    template <class F>
    void modify(F&& change) {
        announce();
        std::forward<F>(change)(value_);
    }

  private:
    void announce() {
        willChange_.fire();
        objectWillChange_.fire();
    }

    Signal<> willChange_;
    const Signal<>& objectWillChange_;
    T value_;
};

// A two-way binding into a value someone else owns: it reads and observes
// the owner's published value and writes through the owner's setter.
template <class T>
class Binding {
  public:
    Binding(const Published<T>& source, std::function<void(T)> set)
        : source_(&source), set_(std::move(set)) {}

    const T& value() const { return source_->value(); }
    void set(T value) const { set_(std::move(value)); }
    [[nodiscard]] Subscription observeWillChange(std::function<void()> observer) const {
        return source_->observeWillChange(std::move(observer));
    }

  private:
    const Published<T>* source_;
    std::function<void(T)> set_;
};

}  // namespace qm::app
