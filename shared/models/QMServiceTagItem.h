#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMCodeTraits.h"
#include "shared/models/QMIPAddress.h"
#include "shared/models/QMTransactionType.h"

namespace qm {

template <class Record>
struct QMRecordFields;

// The kind of a service tag entry; the code is also the prefix the entry text announces it with.
enum class QMServiceTagItemValueType { text, ipv4, ipv6 };

template <>
struct QMCodeTraits<QMServiceTagItemValueType> {
    using E = QMServiceTagItemValueType;
    static constexpr std::string_view typeName = "QMServiceTagItemValueType";
    static constexpr QMCodeEntry<E, std::string_view> entries[] = {
        {E::text, "", "text"}, {E::ipv4, "IPv4:", "ipv4"}, {E::ipv6, "IPv6:", "ipv6"}};
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = false;
};

// One parsed service tag entry: a host text, possibly with "*", or an IPv4 or IPv6 address or range.
class QMServiceTagItemValue {
  public:
    // Never fails: an entry whose range does not parse is matched by its text.
    explicit QMServiceTagItemValue(const std::string& value);

    QMServiceTagItemValueType type() const { return type_; }
    const std::string& item() const { return item_; }
    // Only for IP entries written with a "/".
    const std::optional<QMIPAddress>& address() const { return address_; }
    bool containsWildcard() const { return containsWildcard_; }

    // The entry text the value was parsed from.
    std::string str() const;

    bool operator==(const QMServiceTagItemValue& other) const;
    size_t hashValue() const;

    static QMServiceTagItemValue fromJSONValue(const QMJSONValue& value);

  private:
    QMServiceTagItemValueType type_;
    std::string item_;
    std::optional<QMIPAddress> address_;
    bool containsWildcard_;
};

class QMServiceTagItem {
  public:
    QMServiceTagItem(int64_t tagItemId, std::string tagId, QMServiceTagItemValue value,
                     QMTransactionType transactionTypeId, int64_t relatedTagItemId, std::string apiSource);

    int64_t tagItemId() const { return tagItemId_; }
    const std::string& tagId() const { return tagId_; }
    const QMServiceTagItemValue& value() const { return value_; }
    QMTransactionType transactionTypeId() const { return transactionTypeId_; }
    int64_t relatedTagItemId() const { return relatedTagItemId_; }
    const std::optional<std::string>& apiSource() const { return apiSource_; }
    void setApiSource(std::optional<std::string> value) { apiSource_ = std::move(value); }

    // Equal on all six fields; the hash feeds only the tag and the entry.
    bool operator==(const QMServiceTagItem& other) const;
    size_t hashValue() const;

    static QMServiceTagItem fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMServiceTagItem>;

    int64_t tagItemId_;
    std::string tagId_;
    QMServiceTagItemValue value_;
    QMTransactionType transactionTypeId_;
    int64_t relatedTagItemId_;
    std::optional<std::string> apiSource_;
};

}  // namespace qm

template <>
struct std::hash<qm::QMServiceTagItemValue> {
    size_t operator()(const qm::QMServiceTagItemValue& value) const noexcept { return value.hashValue(); }
};

template <>
struct std::hash<qm::QMServiceTagItem> {
    size_t operator()(const qm::QMServiceTagItem& item) const noexcept { return item.hashValue(); }
};
