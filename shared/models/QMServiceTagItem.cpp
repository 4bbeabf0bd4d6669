#include "shared/models/QMServiceTagItem.h"

#include "shared/models/QMModelHashing.h"

namespace qm {

namespace {

QMServiceTagItemValueType kindOf(const std::string& text) {
    for (auto kind : {QMServiceTagItemValueType::ipv4, QMServiceTagItemValueType::ipv6}) {
        if (text.starts_with(rawValue(kind))) return kind;
    }
    return QMServiceTagItemValueType::text;
}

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

bool QMServiceTagItem::operator==(const QMServiceTagItem& other) const {
    return tagItemId_ == other.tagItemId_ && tagId_ == other.tagId_ && value_ == other.value_ &&
           transactionTypeId_ == other.transactionTypeId_ && relatedTagItemId_ == other.relatedTagItemId_ &&
           apiSource_ == other.apiSource_;
}

size_t QMServiceTagItem::hashValue() const {
    return QMHasher().add(tagId_).add(value_.hashValue()).value();
}

QMServiceTagItem QMServiceTagItem::fromJSON(const QMJSONObject& json) {
    const auto tagItemId = json.required<int64_t>("tagItemId");
    auto tagId = json.required<std::string>("tagId");
    auto value = json.required<QMServiceTagItemValue>("value");
    const auto transactionTypeId = json.required<QMTransactionType>("transactionTypeId");
    const auto relatedTagItemId = json.required<int64_t>("relatedTagItemId");
    auto apiSource = json.optional<std::string>("apiSource");
    QMServiceTagItem item(tagItemId, std::move(tagId), std::move(value), transactionTypeId, relatedTagItemId,
                          {});
    item.apiSource_ = std::move(apiSource);
    return item;
}

}  // namespace qm
