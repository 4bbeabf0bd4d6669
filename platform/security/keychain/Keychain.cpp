/*
 * Keeps secrets in a property list by reading the whole file, changing the items in memory and
 * writing the whole list back. Each call that passes the query check builds its own Store, which
 * locks the folder, and must load successfully before it looks at or saves the items, because a
 * save writes just what was loaded plus the change. FileKeychain itself holds only the folder
 * path, so no item outlives a call here except in the results handed back.
 */
#include "platform/security/keychain/Keychain.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

namespace qm {
namespace {

// A few secrets of a few bytes each; a larger file is not the store's.
constexpr std::size_t kMaximumStoreBytes = 16 * 1024 * 1024;
constexpr const char* kStoreFileName = "items.plist";

struct Item {
    std::string service;
    std::optional<std::string> account;
    std::optional<std::string> accessGroup;
    std::vector<uint8_t> data;
};

// Saving goes through C strings, which end at the first NUL: "a\0b" would be stored as "a" and
// could then pass for another item.
bool holdsNul(const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
}

// Runs before a Store is built, so a refused query neither creates the folder nor waits for the
// lock.
bool validQuery(const SecItemQuery& query) {
    return !holdsNul(query.service) && !holdsNul(query.account) && !holdsNul(query.accessGroup);
}

// A field missing from the query matches anything, but an item without an account never matches a
// query that gives one. With items (mail, "a") and (mail, none), the query "mail" finds both and
// "mail" with "a" only the first.
bool matches(const Item& item, const SecItemQuery& query) {
    return item.service == query.service && (!query.account || item.account == query.account) &&
           (!query.accessGroup || item.accessGroup == query.accessGroup);
}

std::optional<std::string> textItem(plist_t dictionary, const char* key) {
    const auto text = propertylist::text(plist_dict_get_item(dictionary, key));
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The folder opened and locked for one call; released when it goes.
class LockedFolder {
  public:
    // Cannot return a status: every failure leaves fd_ empty, which locked() reports.
    explicit LockedFolder(const std::string& folder) {
        std::error_code ignored;
        // The error can be ignored because mkdir makes no parents and fails below if they are
        // missing.
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
        // EEXIST is the usual case after the first call. The existing entry may also be a file or
        // a symbolic link, which the flags of the open refuse.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
        fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) return;
        // The checks use the descriptor, so they concern the very folder that gets locked. Mode
        // 0755 has bits in 077 and is narrowed to 0700. flock waits for the current holder, and
        // since the lock belongs to this one open, a second Store on the same folder within a
        // thread would wait for ever.
        struct stat status {};
        // Someone else's folder could be read or filled by its owner.
        if (::fstat(fd_.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            ((status.st_mode & 077) != 0 && ::fchmod(fd_.get(), 0700) != 0) ||
            ::flock(fd_.get(), LOCK_EX) != 0) {
            fd_.reset();
        }
    }

    bool locked() const { return static_cast<bool>(fd_); }

  private:
    UniqueFd fd_;  // closing it drops the lock
};

// Reads and writes the store file of a locked folder.
class Store {
  public:
    explicit Store(const std::string& folder) : lock_(folder), path_(folder + "/" + kStoreFileName) {}

    // errSecSuccess with `items` filled, or the status of the failure.
    OSStatus load() {
        if (!lock_.locked()) return errSecIO;
        auto read = propertylist::readFile(path_, kMaximumStoreBytes);
        // A store never written counts as empty, so the first add can create it.
        if (read.status == propertylist::FileReadStatus::missing) return errSecSuccess;
        if (read.status != propertylist::FileReadStatus::read) return errSecDecode;
        plist_t root = read.tree.get();
        if (plist_get_node_type(root) != PLIST_ARRAY) return errSecDecode;
        const uint32_t count = plist_array_get_size(root);
        for (uint32_t i = 0; i < count; ++i) {
            plist_t entry = plist_array_get_item(root, i);
            // One bad entry fails the whole load; if it were skipped, the next save would erase it
            // from the file.
            if (plist_get_node_type(entry) != PLIST_DICT) return errSecDecode;
            auto service = textItem(entry, "service");
            plist_t data = plist_dict_get_item(entry, "data");
            if (!service || data == nullptr || plist_get_node_type(data) != PLIST_DATA) return errSecDecode;
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(data, &length);
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            items.push_back(Item{std::move(*service), textItem(entry, "account"),
                                 textItem(entry, "accessGroup"),
                                 std::vector<uint8_t>(begin, begin + (bytes ? length : 0))});
        }
        return errSecSuccess;
    }

    OSStatus save() const {
        propertylist::Tree root(plist_new_array());
        for (const auto& item : items) {
            // The array takes over the entry when it is appended, and the entry its values, so
            // freeing the root frees them all.
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "service", plist_new_string(item.service.c_str()));
            if (item.account) plist_dict_set_item(entry, "account", plist_new_string(item.account->c_str()));
            if (item.accessGroup)
                plist_dict_set_item(entry, "accessGroup", plist_new_string(item.accessGroup->c_str()));
            plist_dict_set_item(
                entry, "data",
                plist_new_data(reinterpret_cast<const char*>(item.data.data()), item.data.size()));
            plist_array_append_item(root.get(), entry);
        }
        return propertylist::writeFileAtomically(root.get(), path_, 0600) == 0 ? errSecSuccess : errSecIO;
    }

    std::vector<Item> items;

  private:
    LockedFolder lock_;
    std::string path_;
};

ProcessWide<Keychain> installedKeychain([]() -> std::shared_ptr<Keychain> {
    return std::make_shared<FileKeychain>(defaultKeychainFolder());
});

}  // namespace

FileKeychain::FileKeychain(std::string folder) : folder_(std::move(folder)) {}

OSStatus FileKeychain::copyMatching(const SecItemQuery& query, SecMatchLimit limit, bool returnData,
                                    std::vector<SecItemResult>& results) {
    results.clear();
    if (!validQuery(query)) return errSecParam;
    Store store(folder_);
    if (const OSStatus status = store.load(); status != errSecSuccess) return status;
    for (auto& item : store.items) {
        if (!matches(item, query)) continue;
        // The value can be moved out because this Store is never saved.
        results.push_back(SecItemResult{item.service, item.account, item.accessGroup,
                                        returnData ? std::optional(std::move(item.data)) : std::nullopt});
        if (limit == SecMatchLimit::one) break;
    }
    return results.empty() ? errSecItemNotFound : errSecSuccess;
}

OSStatus FileKeychain::add(const SecItemQuery& item, std::span<const uint8_t> data) {
    if (!validQuery(item)) return errSecParam;
    Store store(folder_);
    if (const OSStatus status = store.load(); status != errSecSuccess) return status;
    // Compares exactly instead of using matches(), under which adding (mail, none) would clash
    // with an existing (mail, "a").
    for (const auto& existing : store.items) {
        if (existing.service == item.service && existing.account == item.account &&
            existing.accessGroup == item.accessGroup)
            return errSecDuplicateItem;
    }
    store.items.push_back(
        Item{item.service, item.account, item.accessGroup, std::vector<uint8_t>(data.begin(), data.end())});
    return store.save();
}

OSStatus FileKeychain::update(const SecItemQuery& query, std::span<const uint8_t> data) {
    if (!validQuery(query)) return errSecParam;
    Store store(folder_);
    if (const OSStatus status = store.load(); status != errSecSuccess) return status;
    bool found = false;
    for (auto& item : store.items) {
        if (!matches(item, query)) continue;
        item.data.assign(data.begin(), data.end());
        found = true;
    }
    // With nothing found, the file is left untouched.
    return found ? store.save() : errSecItemNotFound;
}

OSStatus FileKeychain::deleteItems(const SecItemQuery& query) {
    if (!validQuery(query)) return errSecParam;
    Store store(folder_);
    if (const OSStatus status = store.load(); status != errSecSuccess) return status;
    const auto removed = std::erase_if(store.items, [&](const Item& item) { return matches(item, query); });
    return removed == 0 ? errSecItemNotFound : store.save();
}

std::string defaultKeychainFolder() {
    return systemPath("/Library/Keychains/GenericPasswords");
}

std::shared_ptr<Keychain> defaultKeychain() {
    return installedKeychain.get();
}

ScopedKeychain::ScopedKeychain(std::shared_ptr<Keychain> keychain)
    : Scoped(installedKeychain, std::move(keychain)) {}

}  // namespace qm
