/*
 * Keeps a copy of the content filter's configuration in memory and moves it to and from a property
 * list on disk. Load, save and remove wait their turn on the manager's queue, go through the
 * configuration client and report on the global queue. Setters change only the copy, so a change
 * reaches the disk with a later save. The static functions work on the file itself. One mutex
 * guards the copy and the scripted failures, and it is never held while the client is called.
 */
#include "platform/network-extension/NEFilterManager.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network-extension/NEConfigurationService.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueHandle.h"

namespace qm {

namespace {

std::shared_ptr<NEFilterManager> makeManager() {
    return std::make_shared<NEFilterManager>();
}

// constinit has the holder ready before any dynamic initialiser runs, so static objects elsewhere
// can use it whatever their order.
constinit ProcessWide<NEFilterManager> sharedFilterManager(makeManager);

// A missing key and a value of another type both read as false.
bool boolOf(plist_t dictionary, const char* key) {
    const plist_t node = plist_dict_get_item(dictionary, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

}  // namespace

std::shared_ptr<NEFilterManager> NEFilterManager::sharedManager() {
    return sharedFilterManager.get();
}

ScopedFilterManager::ScopedFilterManager(std::shared_ptr<NEFilterManager> manager)
    : ProcessWide<NEFilterManager>::Scoped(sharedFilterManager, std::move(manager)) {}

NEFilterManager::~NEFilterManager() {
    // The queued blocks hold a bare pointer to this manager. An empty block run in turn returns
    // only after those ahead of it have finished with it. Completions run on another queue and do
    // not touch the manager, so they may outlive it.
    calls_.sync([] {});
}

// Gives one of three answers: a missing file is no record, a file without a boolean isEnabled is
// unreadable, and anything else is a record, whose optional parts stay empty when absent or of the
// wrong type. The nodes belong to the tree, so they are used only while it lives.
NEFilterManager::Stored NEFilterManager::readStoredRecord() {
    const auto read = propertylist::readFile(systemPath(recordPath), kMaximumRecordBytes);
    if (read.status == propertylist::FileReadStatus::missing) return {};
    // Every record the service writes says whether it is enabled.
    const plist_t enabled = read.status == propertylist::FileReadStatus::read &&
                                    plist_get_node_type(read.tree.get()) == PLIST_DICT
                                ? plist_dict_get_item(read.tree.get(), "isEnabled")
                                : nullptr;
    if (enabled == nullptr || plist_get_node_type(enabled) != PLIST_BOOLEAN) return {std::nullopt, true};
    Record record;
    record.isEnabled = boolOf(read.tree.get(), "isEnabled");
    // A dictionary holding only a true filterSockets gives sockets on and packets off.
    if (const plist_t configuration = plist_dict_get_item(read.tree.get(), "providerConfiguration");
        configuration != nullptr && plist_get_node_type(configuration) == PLIST_DICT)
        record.providerConfiguration = NEFilterProviderConfiguration{boolOf(configuration, "filterSockets"),
                                                                     boolOf(configuration, "filterPackets")};
    if (const plist_t description = plist_dict_get_item(read.tree.get(), "localizedDescription"))
        if (const auto text = propertylist::text(description))
            record.localizedDescription = std::string(*text);
    return {std::move(record), false};
}

// Folds a missing and an unreadable file into the same answer; a caller that must tell them apart
// needs readStoredRecord.
std::optional<NEFilterManager::Record> NEFilterManager::storedRecord() {
    return readStoredRecord().record;
}

std::optional<NSError> NEFilterManager::writeStoredRecord(const Record& record) {
    propertylist::Tree root(plist_new_dict());
    plist_dict_set_item(root.get(), "isEnabled", plist_new_bool(record.isEnabled ? 1 : 0));
    // An absent optional writes no key at all, so it reads back as absent rather than as false or
    // empty text.
    if (record.providerConfiguration) {
        plist_t configuration = plist_new_dict();
        plist_dict_set_item(configuration, "filterSockets",
                            plist_new_bool(record.providerConfiguration->filterSockets ? 1 : 0));
        plist_dict_set_item(configuration, "filterPackets",
                            plist_new_bool(record.providerConfiguration->filterPackets ? 1 : 0));
        // The parent dictionary takes over the node, so it is freed with the root and must not be
        // freed here.
        plist_dict_set_item(root.get(), "providerConfiguration", configuration);
    }
    if (record.localizedDescription)
        plist_dict_set_item(root.get(), "localizedDescription",
                            plist_new_string(record.localizedDescription->c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Takes the buffer at once, so each return below frees it.
    const UniqueHandle<char, plist_to_xml_free> xmlOwner(xml);
    if (xml == nullptr) return NSError{"The filter configuration could not be encoded."};
    // Measured as stored: the list's escapes make a text several times longer.
    if (length > kMaximumRecordBytes)
        return NSError{"The filter configuration is too large: it takes " + std::to_string(length) +
                       " bytes as stored, more than the " + std::to_string(kMaximumRecordBytes) + " kept."};
    const std::string path = systemPath(recordPath);
    // Only root changes the record; nobody else may write where it lies.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::permissions(folder, std::filesystem::perms(0755), error);
    // Mode 0644 lets other processes read the record while only its owner can write it. The status
    // is zero or the error number quoted in the message.
    if (const int status = propertylist::writeBytesAtomically(std::string_view(xml, length), path, 0644);
        status != 0)
        return NSError{"The filter configuration could not be saved (errno " + std::to_string(status) + ")."};
    return std::nullopt;
}

std::optional<NSError> NEFilterManager::removeStoredRecord() {
    const std::string path = systemPath(recordPath);
    // A record that is already gone counts as removed, so removing twice succeeds.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
        return NSError{"The filter configuration could not be removed."};
    return std::nullopt;
}

// Shared path of the three calls: a scripted failure is looked up first and, if set, takes the
// place of the work, so neither the record nor the copy changes.
void NEFilterManager::finish(Operation operation, Completion completion,
                             const std::function<std::optional<NSError>()>& work) {
    // The service may take a while to answer: the caller never waits for it,
    // and the calls reach it in the order they were made.
    calls_.async([this, operation, completion = std::move(completion), work] {
        std::optional<NSError> error;
        {
            // Released before the work runs, because the work locks the same mutex, which is not
            // recursive.
            std::lock_guard lock(mutex_);
            const auto& failure = operation == Operation::load   ? loadFailure_
                                  : operation == Operation::save ? saveFailure_
                                                                 : removeFailure_;
            if (failure) error = NSError{*failure};
        }
        if (!error) error = work();
        // Handlers run off the manager's queue, so a slow one does not hold up the next call.
        DispatchQueue::global().async([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    });
}

void NEFilterManager::loadFromPreferences(Completion completion) {
    finish(Operation::load, std::move(completion), [this]() -> std::optional<NSError> {
        auto loaded = ne::ConfigurationClient::load();
        if (!loaded.error) {
            std::lock_guard lock(mutex_);
            // Replaces the whole copy, so unsaved changes are lost, and a missing record loads as
            // the defaults: disabled, with no configuration. After an error the copy stays as it
            // was.
            values_ = loaded.record.value_or(Record{});
        }
        return loaded.error;
    });
}

void NEFilterManager::saveToPreferences(Completion completion) {
    finish(Operation::save, std::move(completion), [this]() -> std::optional<NSError> {
        Record values;
        {
            std::lock_guard lock(mutex_);
            // Copied when the queue reaches this save, not when it was requested, so a setter
            // called in between is included.
            values = values_;
        }
        // Refused before the client is asked, so the stored record stays untouched.
        if (!values.providerConfiguration)
            return NSError{"The filter configuration has no provider configuration."};
        return ne::ConfigurationClient::save(values);
    });
}

void NEFilterManager::removeFromPreferences(Completion completion) {
    finish(Operation::remove, std::move(completion), [this]() -> std::optional<NSError> {
        auto error = ne::ConfigurationClient::remove();
        if (error) return error;
        std::lock_guard lock(mutex_);
        // Reset only after the removal succeeded; a failed one leaves the copy as it was.
        values_ = Record{};
        return std::nullopt;
    });
}

// Each accessor locks for itself and returns a copy, so two reads in a row may see values from
// before and after a load.
std::optional<NEFilterProviderConfiguration> NEFilterManager::providerConfiguration() const {
    std::lock_guard lock(mutex_);
    return values_.providerConfiguration;
}
void NEFilterManager::setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    values_.providerConfiguration = configuration;
}
std::optional<std::string> NEFilterManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return values_.localizedDescription;
}
void NEFilterManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    values_.localizedDescription = std::move(description);
}
bool NEFilterManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return values_.isEnabled;
}
void NEFilterManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    values_.isEnabled = enabled;
}

// Each operation has its own text, and a later call for the same operation replaces it. Calls
// already queued but not yet begun fail with it too.
void NEFilterManager::failCalls(Operation operation, std::string localizedDescription) {
    std::lock_guard lock(mutex_);
    auto& failure = operation == Operation::load   ? loadFailure_
                    : operation == Operation::save ? saveFailure_
                                                   : removeFailure_;
    failure = std::move(localizedDescription);
}

}  // namespace qm
