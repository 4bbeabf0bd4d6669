#include "shared/foundation/QMPropertyList.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/defaults/QMPropertyListParser.h"
#include "platform/defaults/QMPropertyListReader.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileContents.h"
#include "shared/foundation/QMFileError.h"

namespace qm {
namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr std::chrono::seconds referenceEpoch(978307200);

[[noreturn]] void throwNotAPropertyList() {
    throw QMFileError(0, "The property list could not be read because it is not in the correct format");
}

// Dates the clock cannot hold (the customary "distant" past and future among
// them) stand at its ends rather than failing the whole list.
std::chrono::system_clock::time_point toTimePoint(double secondsSince2001) {
    using Clock = std::chrono::system_clock;
    using std::chrono::seconds;
    if (std::isnan(secondsSince2001)) throwNotAPropertyList();
    // Whole seconds and their fraction apart: a double holds either exactly,
    // but not the count of the clock's ticks since 1970.
    const double whole = std::floor(secondsSince2001);
    const double since1970 = whole + static_cast<double>(referenceEpoch.count());
    constexpr auto first = std::chrono::ceil<seconds>(Clock::time_point::min().time_since_epoch());
    constexpr auto last = std::chrono::floor<seconds>(Clock::time_point::max().time_since_epoch());
    if (since1970 < static_cast<double>(first.count())) return Clock::time_point::min();
    if (since1970 > static_cast<double>(last.count())) return Clock::time_point::max();
    const Clock::duration base = seconds(static_cast<seconds::rep>(since1970));
    const auto fraction =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsSince2001 - whole));
    if (base > Clock::duration::max() - fraction) return Clock::time_point::max();
    return Clock::time_point(base + fraction);
}

QMPropertyListValue toValue(const propertylist::Node& node, std::size_t depth);

// A key named twice keeps its last value, as the library's reading of the
// list kept it.
QMPropertyListDictionary toDictionary(const propertylist::Node& node, std::size_t depth) {
    QMPropertyListDictionary result;
    for (std::size_t i = 0; i < node.keys.size(); ++i)
        result.insert_or_assign(node.keys[i], toValue(node.items[i], depth));
    return result;
}

// `depth` counts the arrays and dictionaries around the node.
QMPropertyListValue toValue(const propertylist::Node& node, std::size_t depth) {
    using Kind = propertylist::Node::Kind;
    switch (node.kind) {
        case Kind::boolean:
            return QMPropertyListValue(node.boolean);
        case Kind::integer:
        case Kind::uid:
            return QMPropertyListValue(static_cast<int64_t>(node.integer));
        case Kind::real:
            return QMPropertyListValue(node.real);
        case Kind::string:
            return QMPropertyListValue(node.bytes);
        case Kind::data: {
            const auto* begin = reinterpret_cast<const uint8_t*>(node.bytes.data());
            return QMPropertyListValue(QMPropertyListData(begin, begin + node.bytes.size()));
        }
        case Kind::date:
            return QMPropertyListValue(toTimePoint(node.real));
        case Kind::array: {
            if (depth >= propertylist::kMaximumDepth) throwNotAPropertyList();
            QMPropertyListArray items;
            items.reserve(node.items.size());
            for (const auto& item : node.items) items.push_back(toValue(item, depth + 1));
            return QMPropertyListValue(std::move(items));
        }
        case Kind::dictionary:
            if (depth >= propertylist::kMaximumDepth) throwNotAPropertyList();
            return QMPropertyListValue(toDictionary(node, depth + 1));
    }
    return QMPropertyListValue();
}

// The library takes its texts NUL-terminated, so a text holding a NUL would
// be written cut short.
const char* terminatedText(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        throw QMFileError(EINVAL,
                          "The property list could not be written because a text holds a NUL character");
    return text.c_str();
}

propertylist::Tree toNode(const QMPropertyListValue& value) {
    return std::visit(
        [](const auto& item) -> propertylist::Tree {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, bool>) {
                return propertylist::Tree(plist_new_bool(item ? 1 : 0));
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return propertylist::Tree(plist_new_uint(static_cast<uint64_t>(item)));
            } else if constexpr (std::is_same_v<T, double>) {
                return propertylist::Tree(plist_new_real(item));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return propertylist::Tree(plist_new_string(terminatedText(item)));
            } else if constexpr (std::is_same_v<T, QMPropertyListData>) {
                return propertylist::Tree(
                    plist_new_data(reinterpret_cast<const char*>(item.data()), item.size()));
            } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
                // The XML form keeps whole seconds: the second the date falls in.
                const auto seconds = std::chrono::floor<std::chrono::seconds>(item.time_since_epoch());
                return propertylist::Tree(
                    propertylist::newDate(static_cast<double>((seconds - referenceEpoch).count())));
            } else if constexpr (std::is_same_v<T, QMPropertyListArray>) {
                propertylist::Tree array(plist_new_array());
                for (const auto& element : item)
                    plist_array_append_item(array.get(), toNode(element).release());
                return array;
            } else {
                propertylist::Tree dictionary(plist_new_dict());
                for (const auto& [key, element] : item) {
                    const char* name = terminatedText(key);
                    plist_dict_set_item(dictionary.get(), name, toNode(element).release());
                }
                return dictionary;
            }
        },
        value.value);
}

}  // namespace

std::optional<QMPropertyListDictionary> readFromURL(const std::string& path) {
    // Every list read this way is an Info.plist or a system list far smaller,
    // and some are in folders a user writes.
    const std::string bytes = filecontents::readRegularFile(path, propertylist::kMaximumInfoPlistBytes);
    const auto root = propertylist::read(bytes);
    if (!root) throwNotAPropertyList();
    if (!root->isDictionary()) throw QMFileError(0, "The property list's root is not a dictionary");
    return toDictionary(*root, 1);
}

propertylist::Node readUsersList(const std::string& path,
                                 std::optional<propertylist::SharedReadHold>& ownersHold) {
    uid_t owner = propertylist::kUnknownListOwner;
    const std::string bytes =
        filecontents::readRegularFile(path, propertylist::kMaximumInfoPlistBytes, &owner);
    auto root = propertylist::read(bytes, nullptr, &ownersHold.emplace(owner));
    if (!root) throwNotAPropertyList();
    return std::move(*root);
}

void writeToURL(const QMPropertyListDictionary& dictionary, const std::string& path) {
    const propertylist::Tree root = toNode(QMPropertyListValue(dictionary));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    const UniqueHandle<char, plist_to_xml_free> xmlOwner(xml);
    if (xml == nullptr) throw QMFileError(0, "The property list could not be written");

    // A reader never sees half a file: the text goes to a temporary file in the
    // same folder, which then takes the destination's place.
    if (const int error = propertylist::writeBytesAtomically(std::string_view(xml, length), path, 0644))
        throw QMFileError(error);
}

}  // namespace qm
