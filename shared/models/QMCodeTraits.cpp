/*
 * Writes codes into JSON values and reports unlisted strict codes, kept out of the header so that
 * it needs only the forward declarations of the JSON library.
 */
#include "shared/models/QMCodeTraits.h"

#include <string>

#include <nlohmann/json.hpp>

namespace qm {

namespace codes {
void write(nlohmann::ordered_json& json, std::int64_t code) {
    json = code;
}
void write(nlohmann::ordered_json& json, std::string_view code) {
    // The copy makes the JSON value own its text, independent of the view's storage.
    json = std::string(code);
}
void write(nlohmann::json& json, std::int64_t code) {
    json = code;
}
void write(nlohmann::json& json, std::string_view code) {
    json = std::string(code);
}

void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::int64_t code) {
    // Code 7 for QMTransactionType would read: Cannot initialize QMTransactionType from invalid
    // Int value 7.
    value.failDataCorrupted("Cannot initialize " + std::string(typeName) + " from invalid Int value " +
                            std::to_string(code));
}

void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::string_view code) {
    value.failDataCorrupted("Cannot initialize " + std::string(typeName) + " from invalid String value " +
                            std::string(code));
}
}  // namespace codes

}  // namespace qm
