#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm::propertylist {
class Node;
class SharedReadHold;
}  // namespace qm::propertylist

namespace qm {

struct QMPropertyListValue;
using QMPropertyListArray = std::vector<QMPropertyListValue>;
using QMPropertyListDictionary = std::map<std::string, QMPropertyListValue>;
using QMPropertyListData = std::vector<uint8_t>;

// One object of a property list. Integers are kept as 64-bit signed numbers
// (an unsigned value above the signed range keeps its bits).
struct QMPropertyListValue {
    using Value =
        std::variant<bool, int64_t, double, std::string, QMPropertyListData,
                     std::chrono::system_clock::time_point, QMPropertyListArray, QMPropertyListDictionary>;
    Value value;

    QMPropertyListValue() : value(false) {}
    template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, QMPropertyListValue> && std::is_constructible_v<Value, T>)
        QMPropertyListValue(T v)
        : value(std::move(v)) {}
    QMPropertyListValue(const char* text) : value(std::string(text)) {}
    QMPropertyListValue(int v) : value(static_cast<int64_t>(v)) {}

    bool operator==(const QMPropertyListValue&) const = default;
};

// Reads a property-list file (XML or binary) whose root is a dictionary.
// Throws QMFileError when the file cannot be read or parsed, holds more than
// an Info.plist may (propertylist::kMaximumInfoPlistBytes, 4 MiB), or its
// root is not a dictionary; gives none when a key of the root is not a text. A list
// nested deeper than 512 arrays and dictionaries, holding a text with a NUL,
// or whose binary objects, copied for each place that names them, would cost
// more than a small multiple of its size (propertylist::read), does not
// parse. A date beyond the clock's range reads as the clock's
// earliest or latest time.
std::optional<QMPropertyListDictionary> readFromURL(const std::string& path);

// The tree of a property-list file that a user may have written, read as
// readFromURL reads it, without the copy into values: what the reading holds
// is drawn from the share of the file's owner (root's own lists apart), in
// `ownersHold`, made here for the owner the read found; the caller keeps it
// while it keeps the tree. Throws as readFromURL does, and when the owner's
// share has no room for the list, as for a list that does not parse.
propertylist::Node readUsersList(const std::string& path,
                                 std::optional<propertylist::SharedReadHold>& ownersHold);

// Writes the dictionary to the file as an XML property list, replacing the
// file as a whole; dates keep the second they fall in. Throws QMFileError
// when it cannot be written, and with EINVAL when a text or a key holds a
// NUL (the file is then left as it was).
void writeToURL(const QMPropertyListDictionary& dictionary, const std::string& path);

}  // namespace qm
