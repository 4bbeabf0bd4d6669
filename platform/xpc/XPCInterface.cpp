/*
 * Builds a protocol's method table once, then finds methods in it by selector and compares values
 * with their declared slots.
 */
#include "platform/xpc/XPCInterface.h"

namespace qm {

XPCInterface::XPCInterface(std::string protocolName, std::initializer_list<XPCMethod> methods,
                           XPCMessageBounds bounds) {
    auto table = std::make_shared<Table>();
    table->name = std::move(protocolName);
    table->bounds = bounds;
    table->methods.assign(methods.begin(), methods.end());
    // The views point into the vector, which no longer changes.
    for (std::size_t i = 0; i < table->methods.size(); ++i)
        table->bySelector.emplace(table->methods[i].selector, i);
    table_ = std::move(table);
}

// A selector declared twice yields its first method, since emplace keeps the earlier index. The
// pointer is good while some copy holds the table.
const XPCMethod* XPCInterface::method(std::string_view selector) const {
    const auto found = table_->bySelector.find(selector);
    return found == table_->bySelector.end() ? nullptr : &table_->methods[found->second];
}

bool XPCInterface::matches(const std::vector<XPCType>& slots, const std::vector<XPCValue>& values) {
    // Checked first so the index stays within both lists; two empty lists match.
    if (slots.size() != values.size()) return false;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!values[i].fits(slots[i])) return false;
    return true;
}

}  // namespace qm
