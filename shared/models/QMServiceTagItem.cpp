/*
 * Parses service tag entries and defines how entries and tag items compare, hash and decode. An
 * entry text is split once, at construction, into its kind, the remaining item, an optional
 * address range and a wildcard mark; comparison and hashing then use those parts. Items read their
 * entry through the same parsing when they are decoded from JSON.
 */
#include "shared/models/QMServiceTagItem.h"

#include "shared/models/QMModelHashing.h"
#include "shared/models/QMRecord.h"

namespace qm {

namespace {

QMServiceTagItemValueType kindOf(const std::string& text) {
    for (auto kind : {QMServiceTagItemValueType::ipv4, QMServiceTagItemValueType::ipv6}) {
        if (text.starts_with(rawValue(kind))) return kind;
    }
    return QMServiceTagItemValueType::text;
}

// The length goes in first to mark where the bytes end: address {1, 2} with mask {3} and address
// {1} with mask {2, 3} would otherwise feed the same bytes.
void addBytes(QMHasher& hasher, const std::vector<uint8_t>& bytes) {
    hasher.add(bytes.size());
    for (uint8_t byte : bytes) hasher.add(byte);
}

}  // namespace

QMServiceTagItemValue::QMServiceTagItemValue(const std::string& value)
    : type_(kindOf(value)),
      item_(value.substr(rawValue(type_).size())),
      containsWildcard_(item_.find('*') != std::string::npos) {
    if (type_ != QMServiceTagItemValueType::text && value.find('/') != std::string::npos) {
        address_ = QMIPAddress::parse(item_);
    }
}

std::string QMServiceTagItemValue::str() const {
    return std::string(rawValue(type_)) + item_;
}

bool QMServiceTagItemValue::operator==(const QMServiceTagItemValue& other) const {
    return type_ == other.type_ && item_ == other.item_ && address_ == other.address_ &&
           containsWildcard_ == other.containsWildcard_;
}

size_t QMServiceTagItemValue::hashValue() const {
    QMHasher hasher;
    hasher.add(rawValue(type_)).add(item_);
    if (address_) {
        // The 1 or 0 records whether an address follows.
        hasher.add(1);
        addBytes(hasher, address_->address());
        addBytes(hasher, address_->mask());
    } else {
        hasher.add(0);
    }
    hasher.add(containsWildcard_);
    return hasher.value();
}

QMServiceTagItemValue QMServiceTagItemValue::fromJSONValue(const QMJSONValue& value) {
    return QMServiceTagItemValue(value.string());
}

QMServiceTagItem::QMServiceTagItem(int64_t tagItemId, std::string tagId, QMServiceTagItemValue value,
                                   QMTransactionType transactionTypeId, int64_t relatedTagItemId,
                                   std::string apiSource)
    : tagItemId_(tagItemId),
      tagId_(std::move(tagId)),
      value_(std::move(value)),
      transactionTypeId_(transactionTypeId),
      relatedTagItemId_(relatedTagItemId),
      apiSource_(std::move(apiSource)) {}

// Tables find an entry by its tag and text; the server's bookkeeping only tells apart entries that
// already share those.
template <>
struct QMRecordFields<QMServiceTagItem> {
    using I = QMServiceTagItem;
    static constexpr auto list = std::tuple{
        field("tagItemId", &I::tagItemId_).notHashed(),
        field("tagId", &I::tagId_),
        field("value", &I::value_),
        field("transactionTypeId", &I::transactionTypeId_).notHashed(),
        field("relatedTagItemId", &I::relatedTagItemId_).notHashed(),
        field("apiSource", &I::apiSource_).notHashed(),
    };
};

bool QMServiceTagItem::operator==(const QMServiceTagItem& other) const {
    return recordEqual(*this, other);
}

size_t QMServiceTagItem::hashValue() const {
    return recordHash(*this);
}

QMServiceTagItem QMServiceTagItem::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMServiceTagItem(0, {}, QMServiceTagItemValue(std::string()),
                                                 QMTransactionType::unknown, 0, {}));
}

}  // namespace qm
