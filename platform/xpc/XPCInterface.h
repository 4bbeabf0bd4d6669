#pragma once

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

// A protocol as the message layer sees it: the methods a side may be sent.
// Messages and replies are checked against it in both directions, so a
// handler never sees a value of a type its method does not declare. Cheap to
// copy; copies share the table.
class XPCInterface {
  public:
    XPCInterface(std::string protocolName, std::initializer_list<XPCMethod> methods);

    const std::string& protocolName() const { return table_->name; }
    // None when the protocol has no such selector.
    const XPCMethod* method(std::string_view selector) const;

    // Whether the values fill the slots exactly, one by one.
    static bool matches(const std::vector<XPCType>& slots, const std::vector<XPCValue>& values);

  private:
    struct Table {
        std::string name;
        std::vector<XPCMethod> methods;
        std::unordered_map<std::string_view, std::size_t> bySelector;
    };
    std::shared_ptr<const Table> table_;
};

}  // namespace qm
