#pragma once

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMHash.h"

namespace qm {

class QMJSONValue;

// One hash of any kind that knows its kind. Decoding picks the kind from the
// text's length; the box has no equality of its own.
class QMHashBox {
  public:
    using Value = std::variant<MD5Hash, CDHash, SHA256Hash, QMStringHash>;

    template <QMHashKind K>
    QMHashBox(K hash) : value_(std::move(hash)) {}

    const Value& value() const noexcept { return value_; }

    // The boxed hash's text, whatever its kind.
    std::string_view container() const noexcept;

    // 64 characters: SHA256Hash, 32: MD5Hash (both upper-cased); any other
    // length, 40 included: a QMStringHash of the text unchanged.
    static QMHashBox fromDecodedText(std::string text);
    static QMHashBox fromJSONValue(const QMJSONValue& value);

  private:
    Value value_;
};

void to_json(nlohmann::ordered_json& json, const QMHashBox& box);
void to_json(nlohmann::json& json, const QMHashBox& box);

}  // namespace qm
