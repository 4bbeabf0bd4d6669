#include "platform/defaults/UserDefaults.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueHandle.h"

namespace qm {
namespace {

// A domain holds a few settings; anything near this size is not ours.
constexpr std::size_t kMaximumFileBytes = 4 * 1024 * 1024;

bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The domain with each key once, at its first value; `repeated` gets the
// keys the file named more than once. A binary list may hold a key twice,
// and the library answers its first value, but the XML a write leaves would
// read as its last: the others go before anything else reads or writes.
propertylist::Tree withoutRepeatedKeys(propertylist::Tree domain, std::vector<std::string>& repeated) {
    std::set<std::string, std::less<>> seen;
    std::vector<std::pair<std::string, plist_t>> entries;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(domain.get(), &iterator);
    // The library makes its iterators and keys with malloc.
    const UniqueHandle<void, ::free> iteratorOwner(iterator);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(domain.get(), iterator, &key, &item);
        const UniqueHandle<char, ::free> keyOwner(key);
        if (item == nullptr) break;
        std::string name(key ? key : "");
        if (seen.insert(name).second) {
            entries.emplace_back(std::move(name), item);
        } else if (std::find(repeated.begin(), repeated.end(), name) == repeated.end()) {
            repeated.push_back(std::move(name));
        }
    }
    if (repeated.empty()) return domain;
    propertylist::Tree kept(plist_new_dict());
    for (const auto& [name, item] : entries) plist_dict_set_item(kept.get(), name.c_str(), plist_copy(item));
    return kept;
}

propertylist::Tree readDomain(const std::string& path, std::vector<std::string>& repeated) {
    auto read = propertylist::readFile(path, kMaximumFileBytes);
    if (read.status != propertylist::FileReadStatus::read ||
        plist_get_node_type(read.tree.get()) != PLIST_DICT)
        return propertylist::Tree(plist_new_dict());
    return withoutRepeatedKeys(std::move(read.tree), repeated);
}

propertylist::Tree readDomain(const std::string& path) {
    std::vector<std::string> repeated;
    return readDomain(path, repeated);
}

// The node for `key`, borrowed from `domain`; none when absent.
plist_t valueNode(const propertylist::Tree& domain, std::string_view key) {
    if (holdsNul(key)) return nullptr;
    return plist_dict_get_item(domain.get(), std::string(key).c_str());
}

}  // namespace

UserDefaults::UserDefaults(std::string domain, std::string preferencesFolder,
                           std::shared_ptr<SystemLog> systemLog)
    : domain_(std::move(domain)),
      preferencesFolder_(std::move(preferencesFolder)),
      systemLog_(std::move(systemLog)) {
    if (domain_.empty() || domain_ == "." || domain_ == ".." || domain_.find('/') != std::string::npos ||
        holdsNul(domain_))
        throw std::invalid_argument("A user-defaults domain names a file: no \"/\", NUL, \".\" or \"..\"");
}

std::string UserDefaults::filePath() const {
    return systemPath(preferencesFolder_ + "/" + domain_ + ".plist");
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const {
    const auto domain = readDomain(filePath());
    plist_t node = valueNode(domain, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

std::optional<int64_t> UserDefaults::integerForKey(std::string_view key) const {
    const auto domain = readDomain(filePath());
    plist_t node = valueNode(domain, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // The library keeps every integer as 64 unsigned bits; negative values
    // were written as their two's complement.
    return static_cast<int64_t>(value);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const auto domain = readDomain(filePath());
    const auto text = propertylist::text(valueNode(domain, key));
    if (!text) return std::nullopt;
    return std::string(*text);
}

template <class Change>
bool UserDefaults::change(std::string_view key, Change&& apply) {
    if (holdsNul(key)) return false;
    std::lock_guard lock(writeMutex_);
    const std::string path = filePath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::vector<std::string> repeated;
    auto domain = readDomain(path, repeated);
    for (const auto& name : repeated)
        systemLog_->write(LOG_ERR, "Quillmark [ERROR] User defaults " + domain_ + ": the key \"" + name +
                                       "\" is named more than once; its first value is kept");
    apply(domain.get(), std::string(key));
    return propertylist::writeFileAtomically(domain.get(), path, 0600) == 0;
}

bool UserDefaults::setBool(std::string_view key, bool value) {
    return change(key, [&](plist_t domain, const std::string& name) {
        plist_dict_set_item(domain, name.c_str(), plist_new_bool(value ? 1 : 0));
    });
}

bool UserDefaults::setInteger(std::string_view key, int64_t value) {
    return change(key, [&](plist_t domain, const std::string& name) {
        plist_dict_set_item(domain, name.c_str(), plist_new_uint(static_cast<uint64_t>(value)));
    });
}

bool UserDefaults::setString(std::string_view key, std::string_view value) {
    if (holdsNul(value)) return false;
    return change(key, [&](plist_t domain, const std::string& name) {
        plist_dict_set_item(domain, name.c_str(), plist_new_string(std::string(value).c_str()));
    });
}

bool UserDefaults::removeObject(std::string_view key) {
    return change(key, [&](plist_t domain, const std::string& name) {
        if (plist_dict_get_item(domain, name.c_str()) != nullptr)
            plist_dict_remove_item(domain, name.c_str());
    });
}

}  // namespace qm
