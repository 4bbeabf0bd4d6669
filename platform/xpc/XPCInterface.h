#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/xpc/XPCValue.h"

namespace qm {

// One method of a protocol: its selector, the types of its arguments and of
// the values its reply block takes.
struct XPCMethod {
    std::string selector;
    std::vector<XPCType> arguments;
    std::vector<XPCType> reply;
};

// The largest frames of one protocol a reader takes, each the protocol's
// largest real frame with room: a message to the side that exports it, a
// reply back to the caller; and how deep values may nest in either.
struct XPCMessageBounds {
    std::uint32_t message = 1u << 20;
    std::uint32_t reply = 1u << 20;
    std::size_t depth = 8;
};

// A protocol as the message layer sees it: the methods a side may be sent.
// Messages and replies are checked against it in both directions, so a
// handler never sees a value of a type its method does not declare. Cheap to
// copy; copies share the table.
class XPCInterface {
  public:
    XPCInterface(std::string protocolName, std::initializer_list<XPCMethod> methods,
                 XPCMessageBounds bounds = {});

    const std::string& protocolName() const { return table_->name; }
    const XPCMessageBounds& bounds() const { return table_->bounds; }
    // None when the protocol has no such selector.
    const XPCMethod* method(std::string_view selector) const;
    // Every method, in declaration order.
    const std::vector<XPCMethod>& methods() const { return table_->methods; }

    // Whether the values fill the slots exactly, one by one.
    static bool matches(const std::vector<XPCType>& slots, const std::vector<XPCValue>& values);

  private:
    struct Table {
        std::string name;
        XPCMessageBounds bounds;
        std::vector<XPCMethod> methods;
        std::unordered_map<std::string_view, std::size_t> bySelector;
    };
    std::shared_ptr<const Table> table_;
};

}  // namespace qm
