/*
 * Answers extension requests from a property list of active extensions. Submitted work runs on one
 * queue: a deactivation goes to the record service, while an activation reads the list and then
 * either polls for a record to appear or asks the delegate about a replacement. The static
 * functions read and write the list itself and hold no state, so each call sees the file as it is
 * at that moment.
 */
#include "platform/system-extensions/SystemExtensionRecordBackend.h"

#include <plist/plist.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/defaults/QMPropertyListFile.h"
#include "platform/root/SystemPath.h"
#include "platform/system-extensions/SystemExtensionRecordService.h"

namespace qm::sysext {

namespace {

// 1,048,576 bytes, the limit given to the reader of the record list.
constexpr std::size_t maximumListBytes = 1 << 20;

// A missing key and a value that is not text both give an empty string, so a damaged field does
// not hide the rest of its record. The text is copied and outlives the tree.
std::string textOf(plist_t dictionary, const char* key) {
    const plist_t node = plist_dict_get_item(dictionary, key);
    const auto value = node ? propertylist::text(node) : std::nullopt;
    return value ? std::string(*value) : std::string();
}

std::string textOf(const propertylist::Node& dictionary, const char* key) {
    const propertylist::Node* node = dictionary.find(key);
    const auto value = node ? node->text() : std::nullopt;
    return value ? std::string(*value) : std::string();
}

std::string runningBundlePath() {
    std::error_code error;
    // The three parent steps below turn /Apps/Q.app/Contents/MacOS/q into /Apps/Q.app.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // <bundle>/Contents/MacOS/<program>
    return executable.parent_path().parent_path().parent_path().string();
}

// The list of records: empty when there is none; none when there is one
// that cannot be read, which may hold every active extension's record.
std::optional<propertylist::Tree> readRecords() {
    auto read = propertylist::readFile(systemPath(RecordBackend::recordPath), maximumListBytes);
    // A fresh dictionary lets the first record be added just like later ones.
    if (read.status == propertylist::FileReadStatus::missing) return propertylist::Tree(plist_new_dict());
    // The root must be a dictionary, since callers go straight to the dictionary functions with
    // it.
    if (read.status == propertylist::FileReadStatus::read &&
        plist_get_node_type(read.tree.get()) == PLIST_DICT)
        return std::move(read.tree);
    return std::nullopt;
}

}  // namespace

RecordBackend::RecordBackend(std::optional<std::string> applicationBundlePath, std::shared_ptr<Clock> clock)
    : applicationBundlePath_(applicationBundlePath ? std::move(*applicationBundlePath) : runningBundlePath()),
      clock_(std::move(clock)) {}

RecordBackend::~RecordBackend() {
    // The timers run on a global queue and would go on polling after the backend is gone. No lock
    // is needed: queued submissions hold a reference, so none is running by now.
    for (const auto& poll : approvalPolls_) poll.cancel();
}

std::optional<OSSystemExtensionProperties> RecordBackend::activeExtension(const std::string& identifier) {
    // An unreadable list looks like an absent record here; use storedExtension where the
    // difference matters.
    return storedExtension(identifier).properties;
}

RecordBackend::Stored RecordBackend::storedExtension(const std::string& identifier) {
    const auto records = readRecords();
    if (!records) return {std::nullopt, true};
    const plist_t record = plist_dict_get_item(records->get(), identifier.c_str());
    // An entry that is not a dictionary counts as no record, with unreadable left false. The node
    // belongs to the tree and must not be freed.
    if (record == nullptr || plist_get_node_type(record) != PLIST_DICT) return {};
    return {
        OSSystemExtensionProperties{identifier, textOf(record, "bundleVersion"),
                                    textOf(record, "bundleShortVersion"), textOf(record, "executablePath")},
        false};
}

bool RecordBackend::setActiveExtension(const std::string& identifier,
                                       const std::optional<OSSystemExtensionProperties>& properties) {
    // A list that cannot be read is never written over: the change would
    // drop every other extension's record with it.
    auto read = readRecords();
    if (!read) return false;
    auto& records = *read;
    if (properties) {
        plist_t record = plist_new_dict();
        plist_dict_set_item(record, "bundleVersion", plist_new_string(properties->bundleVersion.c_str()));
        plist_dict_set_item(record, "bundleShortVersion",
                            plist_new_string(properties->bundleShortVersion.c_str()));
        plist_dict_set_item(record, "executablePath", plist_new_string(properties->executablePath.c_str()));
        // The dictionary takes ownership of the node, so nothing is freed here, and an earlier
        // record under the same identifier is replaced.
        plist_dict_set_item(records.get(), identifier.c_str(), record);
    } else if (plist_dict_get_item(records.get(), identifier.c_str()) != nullptr) {
        // Removing an absent record is no error: the list is written back all the same, and the
        // result tells only whether that write worked.
        plist_dict_remove_item(records.get(), identifier.c_str());
    }
    const std::string path = systemPath(recordPath);
    std::error_code error;
    // The error is not examined, because without the folder the write below fails and reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // Mode 0644 lets every process read the list while only its owner can write it.
    return propertylist::writeFileAtomically(records.get(), path, 0644) == 0;
}

std::optional<OSSystemExtensionProperties> RecordBackend::bundledExtension(
    const std::string& applicationBundlePath, const std::string& identifier) {
    const std::string bundle =
        applicationBundlePath + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    // The application's bundle may be anyone's until its owners are checked:
    // its list is read within its owner's share of the budget every read of
    // a user's list shares.
    std::optional<propertylist::SharedReadHold> hold;
    const auto read = propertylist::readListFile(bundle + "/Contents/Info.plist",
                                                 propertylist::kMaximumInfoPlistBytes, &hold);
    // The status is tested first because the list is dereferenced only after a successful read.
    if (read.status != propertylist::FileReadStatus::read || !read.list->isDictionary()) return std::nullopt;
    const std::string executable = textOf(*read.list, "CFBundleExecutable");
    // The identifier is the one asked for, not one read from the list. Without an executable name
    // the path stays empty rather than naming the MacOS folder.
    return OSSystemExtensionProperties{
        identifier, textOf(*read.list, "CFBundleVersion"), textOf(*read.list, "CFBundleShortVersionString"),
        executable.empty() ? std::string() : bundle + "/Contents/MacOS/" + executable};
}

void RecordBackend::submit(std::shared_ptr<OSSystemExtensionRequest> request) {
    // The record's one writer decides; the caller's queue never waits for it.
    // Requests are taken in the order they came, as the system takes them: an
    // activation asked for after a deactivation still under way (an uninstall
    // given up) finds the record that deactivation left, never the one it is
    // about to remove.
    calls_.async([self = shared_from_this(), request] {
        if (request->kind() != OSSystemExtensionRequest::Kind::deactivation) {
            self->activate(request);
            return;
        }
        // Each path gives the request one final answer, either the service's error or completion.
        if (auto error = RecordClient::deactivate(request->identifier())) {
            request->deliverError(std::move(*error));
            return;
        }
        request->deliverResult(OSSystemExtensionRequestResult::completed);
    });
}

void RecordBackend::activate(const std::shared_ptr<OSSystemExtensionRequest>& request) {
    const auto existing = activeExtension(request->identifier());
    if (!existing) {
        // The application's bundle is not looked at on this path; whether it carries the extension
        // matters only once a record exists.
        waitForApproval(request);
        return;
    }
    const auto replacement = bundledExtension(applicationBundlePath_, request->identifier());
    if (!replacement) {
        request->deliverError(
            {"The application does not carry the extension " + request->identifier() + "."});
        return;
    }
    // The delegate is asked even when both versions are equal, as nothing here compares them. The
    // answer arrives on the request's queue, so the service call is sent back to the record queue,
    // where it takes a new turn: a request submitted while the delegate was deciding can run
    // before it. Copying the queue instead of holding the backend lets the answer arrive after the
    // backend is gone.
    request->deliverReplacement(*existing, *replacement,
                                [request, calls = calls_](OSSystemExtensionReplacementAction action) {
                                    if (action != OSSystemExtensionReplacementAction::replace) {
                                        request->deliverResult(OSSystemExtensionRequestResult::completed);
                                        return;
                                    }
                                    // The service records the extension this very application
                                    // carries, as it finds it in the application's bundle.
                                    calls.async([request] {
                                        if (auto error = RecordClient::replace(request->identifier())) {
                                            request->deliverError(std::move(*error));
                                            return;
                                        }
                                        request->deliverResult(OSSystemExtensionRequestResult::completed);
                                    });
                                });
}

void RecordBackend::waitForApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) {
    request->deliverNeedsUserApproval();
    // Polling on a global queue leaves the record queue free, so one unapproved activation does
    // not hold up later requests.
    DispatchSourceTimer poll(DispatchQueue::global(), clock_);
    // A weak reference keeps the poll from prolonging the request's life: once everyone else drops
    // it, the next tick ends the timer.
    std::weak_ptr<OSSystemExtensionRequest> weakRequest = request;
    poll.setEventHandler([weakRequest, poll]() mutable {
        const auto pending = weakRequest.lock();
        if (!pending) {
            poll.cancel();
            return;
        }
        // There is no time limit: a missing record or an unreadable list just means another look
        // at the next tick.
        if (!activeExtension(pending->identifier())) return;
        // Cancelled before the result is delivered, so that later ticks do not complete the
        // request again.
        poll.cancel();
        pending->deliverResult(OSSystemExtensionRequestResult::completed);
    });
    // The first look comes one interval after the start: with ticks at 1, 2 and 3 seconds, a
    // record written at 1.4 is noticed at 2. Times come from the injected clock.
    poll.schedule(DispatchTime::now(*clock_) + approvalPollInterval, approvalPollInterval);
    {
        std::lock_guard lock(mutex_);
        approvalPolls_.push_back(poll);
    }
    // Started last, once the handler and schedule are set and the destructor can find the timer to
    // cancel it.
    poll.resume();
}

}  // namespace qm::sysext
