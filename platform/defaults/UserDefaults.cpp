#include "platform/defaults/UserDefaults.h"

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/root/SystemPath.h"

namespace qm {
namespace {

// A domain holds a few settings; anything near this size is not ours.
constexpr std::size_t kMaximumFileBytes = 4 * 1024 * 1024;

bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// One entry of a domain, in the file's order.
struct Entry {
    std::string key;
    propertylist::Node value;
};

// The domain with each key once, at its first value; `repeated` gets the
// keys the file named more than once. A binary list may hold a key twice,
// and is asked for its first value, but the XML a write leaves would read as
// its last: the others go before anything else reads or writes.
std::vector<Entry> withoutRepeatedKeys(propertylist::Node domain, std::vector<std::string>& repeated) {
    std::vector<Entry> entries;
    entries.reserve(domain.keys.size());
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < domain.keys.size(); ++i) {
        std::string& name = domain.keys[i];
        if (seen.insert(name).second) {
            entries.push_back(Entry{std::move(name), std::move(domain.items[i])});
        } else if (std::find(repeated.begin(), repeated.end(), name) == repeated.end()) {
            repeated.push_back(std::move(name));
        }
    }
    return entries;
}

// The domain's file, which may be a user's own: read through the reader of
// such lists, whose cost no shape of the file can raise.
std::optional<propertylist::Node> readDomainList(const std::string& path) {
    auto read = propertylist::readListFile(path, kMaximumFileBytes);
    if (read.status != propertylist::FileReadStatus::read || !read.list->isDictionary()) return std::nullopt;
    return std::move(read.list);
}

// The node for `key`, borrowed from `domain`; none when absent.
const propertylist::Node* valueNode(const std::optional<propertylist::Node>& domain, std::string_view key) {
    if (!domain || holdsNul(key)) return nullptr;
    return domain->find(key);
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
    const auto domain = readDomainList(filePath());
    const propertylist::Node* node = valueNode(domain, key);
    if (node == nullptr || node->kind != propertylist::Node::Kind::boolean) return std::nullopt;
    return node->boolean;
}

std::optional<int64_t> UserDefaults::integerForKey(std::string_view key) const {
    const auto domain = readDomainList(filePath());
    const propertylist::Node* node = valueNode(domain, key);
    if (node == nullptr || node->kind != propertylist::Node::Kind::integer) return std::nullopt;
    // Negative values were written as their two's complement.
    return static_cast<int64_t>(node->integer);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const auto domain = readDomainList(filePath());
    const propertylist::Node* node = valueNode(domain, key);
    const auto text = node ? node->text() : std::nullopt;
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
    auto read = propertylist::readListFile(path, kMaximumFileBytes);
    // A link at the domain's name holds no setting of the domain: it is
    // replaced by the written file, never written through, as a missing
    // domain is made.
    struct stat atName {};
    if (read.status == propertylist::FileReadStatus::refused && ::lstat(path.c_str(), &atName) == 0 &&
        S_ISLNK(atName.st_mode))
        read = {};
    // A domain that is there but cannot be read (damaged, too large, of an
    // encoding the reader refuses, or a read that found no room in the
    // shared budget) still holds every other setting: writing the one key
    // over it would lose them all, so the file stays as it is.
    if (read.status != propertylist::FileReadStatus::missing &&
        (read.status != propertylist::FileReadStatus::read || !read.list->isDictionary())) {
        systemLog_->write(LOG_ERR, "Quillmark [ERROR] User defaults " + domain_ +
                                       ": the file cannot be read; the change of the key \"" +
                                       std::string(key) + "\" is refused and the file is kept as it is");
        return false;
    }
    std::vector<std::string> repeated;
    std::vector<Entry> entries;
    if (read.status == propertylist::FileReadStatus::read)
        entries = withoutRepeatedKeys(std::move(*read.list), repeated);
    for (const auto& name : repeated)
        systemLog_->write(LOG_ERR, "Quillmark [ERROR] User defaults " + domain_ + ": the key \"" + name +
                                       "\" is named more than once; its first value is kept");
    const auto at =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.key == key; });
    std::optional<propertylist::Node> value = apply();
    if (!value) {
        if (at != entries.end()) entries.erase(at);
    } else if (at != entries.end()) {
        at->value = std::move(*value);
    } else {
        entries.push_back(Entry{std::string(key), std::move(*value)});
    }
    propertylist::Node domain;
    domain.kind = propertylist::Node::Kind::dictionary;
    for (auto& entry : entries) {
        domain.keys.push_back(std::move(entry.key));
        domain.items.push_back(std::move(entry.value));
    }
    // A list longer than a read takes would read back as an empty domain,
    // every value lost: the change is refused and the domain left as it was.
    const std::string written = propertylist::xml(domain);
    if (written.size() > kMaximumFileBytes) return false;
    return propertylist::writeBytesAtomically(written, path, 0600) == 0;
}

bool UserDefaults::setBool(std::string_view key, bool value) {
    return change(key, [&] {
        propertylist::Node node;
        node.kind = propertylist::Node::Kind::boolean;
        node.boolean = value;
        return std::optional(std::move(node));
    });
}

bool UserDefaults::setInteger(std::string_view key, int64_t value) {
    return change(key, [&] {
        propertylist::Node node;
        node.kind = propertylist::Node::Kind::integer;
        node.integer = static_cast<uint64_t>(value);
        return std::optional(std::move(node));
    });
}

bool UserDefaults::setString(std::string_view key, std::string_view value) {
    if (holdsNul(value)) return false;
    return change(key, [&] {
        propertylist::Node node;
        node.kind = propertylist::Node::Kind::string;
        node.bytes = std::string(value);
        return std::optional(std::move(node));
    });
}

bool UserDefaults::removeObject(std::string_view key) {
    return change(key, [] { return std::optional<propertylist::Node>(); });
}

}  // namespace qm
