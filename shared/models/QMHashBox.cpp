/*
 * Picks the kind of a decoded hash from its character count, and gives its text back, directly or
 * as JSON, without the caller asking for the kind.
 */
#include "shared/models/QMHashBox.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

std::string_view QMHashBox::container() const noexcept {
    return std::visit([](const auto& hash) { return hash.container(); }, value_);
}

QMHashBox QMHashBox::fromDecodedText(std::string text) {
    // Counted once, before upper-casing, so the unchecked constructors suffice below. Upper-casing
    // can lengthen a text (ß becomes SS), and the count is that of the text as it came.
    const std::size_t count = hashtext::characterCount(text);
    if (count == SHA256Hash::hashSize)
        return SHA256Hash::fromHexStrWithoutSizeCheck(hashtext::upperCased(text));
    if (count == MD5Hash::hashSize) return MD5Hash::fromHexStrWithoutSizeCheck(hashtext::upperCased(text));
    return QMStringHash::fromHexStrWithoutSizeCheck(std::move(text));
}

QMHashBox QMHashBox::fromJSONValue(const QMJSONValue& value) {
    return fromDecodedText(value.string());
}

void to_json(nlohmann::ordered_json& json, const QMHashBox& box) {
    json = box.container();
}
void to_json(nlohmann::json& json, const QMHashBox& box) {
    json = box.container();
}

}  // namespace qm
