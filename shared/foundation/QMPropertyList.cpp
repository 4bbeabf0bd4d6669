#include "shared/foundation/QMPropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "shared/foundation/QMFileContents.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMPathComponents.h"

namespace qm {
namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr std::chrono::seconds referenceEpoch(978307200);

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;
using filecontents::Descriptor;

struct FreeWith {
    void operator()(char* memory) const { std::free(memory); }
};

QMPropertyListValue toValue(plist_t node);

QMPropertyListDictionary toDictionary(plist_t node) {
    QMPropertyListDictionary result;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    const std::unique_ptr<void, void (*)(void*)> iteratorOwner(iterator, std::free);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (item == nullptr) {
            std::free(key);
            break;
        }
        const std::unique_ptr<char, FreeWith> keyOwner(key);
        result.insert_or_assign(std::string(key ? key : ""), toValue(item));
    }
    return result;
}

QMPropertyListValue toValue(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return QMPropertyListValue(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return QMPropertyListValue(static_cast<int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return QMPropertyListValue(value);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* text = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING) {
                plist_get_string_val(node, &text);
            } else {
                plist_get_key_val(node, &text);
            }
            const std::unique_ptr<char, FreeWith> owner(text);
            return QMPropertyListValue(std::string(text ? text : ""));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            const std::unique_ptr<char, FreeWith> owner(bytes);
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            return QMPropertyListValue(QMPropertyListData(begin, begin + (bytes ? length : 0)));
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            const auto since =
                referenceEpoch + std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
            return QMPropertyListValue(std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
        }
        case PLIST_ARRAY: {
            QMPropertyListArray items;
            const uint32_t count = plist_array_get_size(node);
            items.reserve(count);
            for (uint32_t i = 0; i < count; ++i) items.push_back(toValue(plist_array_get_item(node, i)));
            return QMPropertyListValue(std::move(items));
        }
        case PLIST_DICT:
            return QMPropertyListValue(toDictionary(node));
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return QMPropertyListValue(static_cast<int64_t>(value));
        }
        default:
            return QMPropertyListValue();
    }
}

plist_t toNode(const QMPropertyListValue& value) {
    return std::visit(
        [](const auto& item) -> plist_t {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(item ? 1 : 0);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return plist_new_uint(static_cast<uint64_t>(item));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(item);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(item.c_str());
            } else if constexpr (std::is_same_v<T, QMPropertyListData>) {
                return plist_new_data(reinterpret_cast<const char*>(item.data()), item.size());
            } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
                const auto since =
                    std::chrono::duration_cast<std::chrono::microseconds>(item.time_since_epoch()) -
                    std::chrono::duration_cast<std::chrono::microseconds>(referenceEpoch);
                const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
                return plist_new_date(static_cast<int32_t>(seconds.count()),
                                      static_cast<int32_t>((since - seconds).count()));
            } else if constexpr (std::is_same_v<T, QMPropertyListArray>) {
                plist_t array = plist_new_array();
                for (const auto& element : item) plist_array_append_item(array, toNode(element));
                return array;
            } else {
                plist_t dictionary = plist_new_dict();
                for (const auto& [key, element] : item)
                    plist_dict_set_item(dictionary, key.c_str(), toNode(element));
                return dictionary;
            }
        },
        value.value);
}

}  // namespace

std::optional<QMPropertyListDictionary> readFromURL(const std::string& path) {
    // The parser takes at most 4 GiB.
    const std::string bytes = filecontents::readRegularFile(path, std::numeric_limits<uint32_t>::max());
    plist_t parsed = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    const PlistPtr root(parsed);
    if (!root)
        throw QMFileError(0, "The property list could not be read because it is not in the correct format");
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        throw QMFileError(0, "The property list's root is not a dictionary");
    }
    return toDictionary(root.get());
}

void writeToURL(const QMPropertyListDictionary& dictionary, const std::string& path) {
    const PlistPtr root(toNode(QMPropertyListValue(dictionary)));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    const std::unique_ptr<char, void (*)(char*)> xmlOwner(xml, plist_to_xml_free);
    if (xml == nullptr) throw QMFileError(0, "The property list could not be written");

    // A reader never sees half a file: the text goes to a temporary file in the
    // same folder, which then takes the destination's place.
    std::string parent = pathcomponents::deletingLastComponent(path);
    if (parent.empty()) parent.push_back('.');
    std::string temporary = parent + "/.plist-XXXXXX";
    Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (file.fd < 0) throw QMFileError(errno);
    const auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        throw QMFileError(code);
    };
    size_t written = 0;
    while (written < length) {
        const ssize_t put = ::write(file.fd, xml + written, length - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail(errno);
        written += static_cast<size_t>(put);
    }
    if (::fchmod(file.fd, 0644) != 0) fail(errno);
    if (::close(std::exchange(file.fd, -1)) != 0) fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace qm
