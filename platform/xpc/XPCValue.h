#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm {

using XPCData = std::vector<std::uint8_t>;

// The endpoint of an anonymous listener: a descriptor connected to that
// listener, through which a connection is opened by passing the listener one
// end of a fresh socket pair. It travels as an argument like any other value;
// copies share the descriptor.
class XPCListenerEndpoint {
  public:
    XPCListenerEndpoint() = default;
    explicit XPCListenerEndpoint(UniqueFd rendezvous)
        : rendezvous_(std::make_shared<const UniqueFd>(std::move(rendezvous))) {}

    // -1 for an empty endpoint.
    int descriptor() const { return rendezvous_ ? rendezvous_->get() : -1; }
    explicit operator bool() const { return descriptor() >= 0; }

  private:
    std::shared_ptr<const UniqueFd> rendezvous_;
};

// The argument and reply types of the message layer. A nullable slot also
// takes nil.
enum class XPCType {
    boolean,
    int32,
    int64,
    floatingPoint,
    string,
    nullableString,
    data,
    nullableData,
    dataArray,
    endpoint
};

// One argument or reply value. nil is the empty state.
class XPCValue {
  public:
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 XPCData, std::vector<XPCData>, XPCListenerEndpoint>;

    XPCValue() = default;
    XPCValue(bool value) : storage_(value) {}
    XPCValue(std::int32_t value) : storage_(value) {}
    XPCValue(std::int64_t value) : storage_(value) {}
    XPCValue(double value) : storage_(value) {}
    XPCValue(std::string value) : storage_(std::move(value)) {}
    XPCValue(const char* value) : storage_(std::string(value)) {}
    XPCValue(XPCData value) : storage_(std::move(value)) {}
    XPCValue(std::vector<XPCData> value) : storage_(std::move(value)) {}
    XPCValue(XPCListenerEndpoint value) : storage_(std::move(value)) {}
    // nil for none.
    XPCValue(std::optional<std::string> value) {
        if (value) storage_ = std::move(*value);
    }

    bool isNil() const { return std::holds_alternative<std::monostate>(storage_); }
    // Whether the value may fill a slot of that type.
    bool fits(XPCType type) const;
    const Storage& storage() const { return storage_; }

  private:
    Storage storage_;
};

// The values of one message or reply, checked against their method before a
// handler sees them, so each accessor finds the type its slot declares.
class XPCArguments {
  public:
    XPCArguments() = default;
    explicit XPCArguments(std::vector<XPCValue> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const XPCValue& operator[](std::size_t index) const { return values_.at(index); }

    bool boolean(std::size_t index) const;
    std::int32_t int32(std::size_t index) const;
    std::int64_t int64(std::size_t index) const;
    double floatingPoint(std::size_t index) const;
    // Empty text for nil.
    std::string string(std::size_t index) const;
    std::optional<std::string> nullableString(std::size_t index) const;
    // Empty bytes for nil.
    XPCData data(std::size_t index) const;
    std::optional<XPCData> nullableData(std::size_t index) const;
    std::vector<XPCData> dataArray(std::size_t index) const;
    XPCListenerEndpoint endpoint(std::size_t index) const;

  private:
    std::vector<XPCValue> values_;
};

}  // namespace qm
