/*
 * Downloads application policies and the files that belong to them, one download at a time, and
 * turns every std::exception into a result for the caller. Files come in three stages: the own
 * organization's, those of other organizations named by the policies, and the built-in ones. Each
 * stage asks for files after the highest identifier already known and goes on while full pages
 * arrive. The stages share a version map that is returned with the files, and passing it back in
 * later lets the next download continue from there.
 */
#include "agent/sync/ApplicationPolicyDownloader.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stop_token>

namespace qm {

namespace {

constexpr const char* kPrefix = "Application Policy Downloader: ";

// A full page that does not move the cursor past where it asked from would be
// asked for again and again: the download stops as failed instead.
class StalledPageError : public Error {
  public:
    // Thrown out of the paging loops through the whole download, so the pages already received are
    // dropped and the caller gets a failed result without policies.
    explicit StalledPageError(const std::string& what, std::int64_t version)
        : Error("The server sent a full page of " + what + " that does not move past version " +
                std::to_string(version) + ".") {}
};

// Replaces an entry that is already there. The number is kept as text, and the key is also the
// entry's application id, even where the key is an API source.
void enter(ApplicationPolicyDownloader::VersionMap& versions, const std::string& key, std::int64_t version) {
    versions.insert_or_assign(key, QMApplicationVersion(key, std::to_string(version)));
}

// Reads a whole string as a signed decimal number: "+12" gives 12 and "-3" gives -3, while "",
// "+", "+-3", " 12" and "12a" give nothing. A number too large for 64 bits gives nothing too, so
// callers must choose their own fallback.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // std::from_chars takes a minus sign but no plus sign, so the plus is dropped first. The text
    // is not empty here, since digits were found in it.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ApplicationPolicyDownloader::ApplicationPolicyDownloader(ApiSourceFunction apiSource,
                                                         std::shared_ptr<QMNetworkRequest> network,
                                                         std::shared_ptr<SessionStorage> session, LogSink log)
    : apiSource_(std::move(apiSource)),
      qmNetworkRequest_(std::move(network)),
      session_(std::move(session)),
      log_(std::move(log)) {}

// The task is taken out of its slot under the lock and cancelled after the lock is released. A
// finish that comes later finds the slot empty and changes nothing.
ApplicationPolicyDownloader::~ApplicationPolicyDownloader() {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(taskMutex_);
        task = std::move(applicationPolicyRequestTask_);
    }
    if (task) task->cancel();
}

// Waits for the download and returns its outcome. Once the running flag is won, each way out
// through the try block or its handler calls finish, which frees the flag for the next call.
ApplicationPolicyDownloader::Result ApplicationPolicyDownloader::downloadApplicationPolicies(
    ApplicationPolicies known, bool downloadPolicies, bool useStoredVersions,
    std::map<std::string, std::int64_t> maxBuiltInVersions, std::stop_token caller) {
    log_(OSLogType::debug, std::string(kPrefix) + "Downloading Application Policies...");
    // One test-and-set: two calls can never both pass.
    bool expected = false;
    if (!isPolicyUpdateRunning_.compare_exchange_strong(expected, true)) {
        log_(OSLogType::debug, std::string(kPrefix) + "Policy update is running. Skip this one...");
        return {PolicyUpdateResult::alreadyRunning, std::nullopt};
    }

    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(taskMutex_);
        if (applicationPolicyRequestTask_) applicationPolicyRequestTask_->cancel();
        // The task keeps its own copies of the arguments but only a pointer to this downloader,
        // which must outlive the work. The lambda is mutable because it moves the known policies
        // on, so its body can run usefully just once.
        task = std::make_shared<Task>(
            [this, known = std::move(known), downloadPolicies, useStoredVersions,
             maxBuiltInVersions = std::move(maxBuiltInVersions)](const TaskContext& context) mutable {
                return download(context, std::move(known), downloadPolicies, useStoredVersions,
                                maxBuiltInVersions);
            });
        applicationPolicyRequestTask_ = task;
    }

    // If the caller has already asked to stop, the callback runs right here. It refers to the
    // local task, which is declared earlier and so destroyed later; the callback's destructor
    // waits for a call running on another thread, so the reference stays valid.
    std::stop_callback cancelWithCaller(caller, [&task] { task->cancel(); });
    try {
        Result result = task->value();
        finish(task);
        return result;
    } catch (const std::exception& error) {
        // Cancellation is tested before the error is logged: a request cut short may fail with
        // some other error, and that must count as canceled, not as a failed download.
        if (caller.stop_requested() || task->isCancelled() || isCancellation(error)) {
            finish(task);
            return {PolicyUpdateResult::canceled, std::nullopt};
        }
        log_(OSLogType::error,
             std::string(kPrefix) + "Cannot download all Application Policies. " + error.what());
        finish(task);
        return {PolicyUpdateResult::failed, std::nullopt};
    }
}

// Clears the slot and the running flag together under the lock, and only for the task that holds
// the slot, so a task that was taken out or replaced cannot release the flag for another one.
void ApplicationPolicyDownloader::finish(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(taskMutex_);
    if (applicationPolicyRequestTask_ == task) {
        applicationPolicyRequestTask_.reset();
        isPolicyUpdateRunning_.store(false);
    }
}

ApplicationPolicyDownloader::Result ApplicationPolicyDownloader::download(
    const TaskContext& task, ApplicationPolicies known, bool downloadPolicies, bool useStoredVersions,
    const std::map<std::string, std::int64_t>& maxBuiltInVersions) const {
    // A custom API server takes precedence over the regular one. The apps server, used for
    // built-in applications, is not affected by it.
    const std::string apiServer = session_->customApiServer().value_or(session_->apiServer());
    const std::string appsServer = session_->appsServer();

    std::vector<QMApplicationPolicy> policies = std::move(known.policies);
    // Without known policies the request is made even if the caller did not ask for it, because
    // the later stages take their application ids from the policies. Only the policies were moved
    // out of known, so its version lists can still be used below.
    if (policies.empty() || downloadPolicies) {
        const auto identity = session_->computerRegisterInfo();
        policies = qmNetworkRequest_->sendApplicationPolicyRequest(
            apiServer, identity.computerId, identity.authKey, session_->qmVersion(), task.requestToken());
    }
    ApplicationPolicies result =
        downloadApplicationFiles(task, apiServer, appsServer, std::move(policies), known.versions,
                                 known.builtInVersions, useStoredVersions, maxBuiltInVersions);
    return {PolicyUpdateResult::succeed, std::move(result)};
}

// Runs the three file stages in order and gathers their files in one list. Cancellation is checked
// between the stages, and an exception in one of them discards the results of those before it.
ApplicationPolicies ApplicationPolicyDownloader::downloadApplicationFiles(
    const TaskContext& task, const std::string& apiServer, const std::string& appsServer,
    std::vector<QMApplicationPolicy> policies, const std::vector<QMApplicationVersion>& versions,
    const std::vector<QMApplicationVersion>& builtInVersions, bool useStoredVersions,
    const std::map<std::string, std::int64_t>& maxBuiltInVersions) const {
    task.checkCancellation();

    VersionMap versionMap;
    // Without stored versions the map starts empty, so each cursor begins at 0 and everything is
    // downloaded again. If an application id occurs twice, the last entry counts.
    if (useStoredVersions)
        for (const auto& version : versions) versionMap.insert_or_assign(version.applicationId(), version);

    std::vector<QMApplicationFile> files = downloadOrganizationApplicationFiles(task, apiServer, versionMap);

    const ApplicationIds ids = applicationIdsByOrganization(policies, session_->organizationId());
    task.checkCancellation();

    if (!ids.parentOrganization.empty()) {
        log_(OSLogType::debug,
             std::string(kPrefix) + "Getting Parent Organization Application Files by App Id...");
        // The call also enters a version for each requested id, so an application for which
        // nothing arrives still has an entry in the result.
        auto [packages, received] =
            downloadParentOrganizationApplicationFiles(task, apiServer, ids.parentOrganization, versionMap);
        for (const auto& package : packages)
            files.insert(files.end(), package.applicationFiles().begin(), package.applicationFiles().end());
        // Entered as the built-in stage does, so that the next incremental
        // download continues after the highest identifier received.
        for (auto& version : received)
            versionMap.insert_or_assign(version.applicationId(), std::move(version));
    } else {
        log_(OSLogType::debug,
             std::string(kPrefix) +
                 "Parent Organization Application ids is empty. Skipping Application files download.");
    }
    task.checkCancellation();

    VersionMap builtInVersionMap;
    // A copy, because the versions filled in below only decide what to ask for. They must not
    // reach versionMap, which is returned as the record of what was downloaded.
    VersionMap workingVersions = versionMap;
    std::int64_t latestBuiltInVersion = 0;
    if (useStoredVersions) {
        for (const auto& version : builtInVersions) {
            builtInVersionMap.insert_or_assign(version.applicationId(), version);
            // A version recorded by a download wins over the local built-in one. If an application
            // has stored built-in version 40, no recorded version and a local maximum of 25, it
            // enters as 25 and its files after 25 are requested; without a local maximum it enters
            // as 0.
            if (!workingVersions.contains(version.applicationId())) {
                const auto found = maxBuiltInVersions.find(version.applicationId());
                const std::int64_t local = found == maxBuiltInVersions.end() ? 0 : found->second;
                log_(OSLogType::debug, "Application Version is not found for " + version.applicationId() +
                                           ". Retrieved version " + std::to_string(local));
                enter(workingVersions, version.applicationId(), local);
            }
        }
        // The highest stored number serves as the starting point for the versions request. It
        // stays 0 when stored versions are not used.
        latestBuiltInVersion = maxApplicationFileVersion(builtInVersions);
    }
    log_(OSLogType::debug,
         "Application Policy Manager: Getting Built-in Application Versions. Latest max Built-in version " +
             std::to_string(latestBuiltInVersion));

    // Versions from the server replace stored ones with the same id, and stored ones the server
    // did not mention remain.
    for (auto& [id, version] : downloadBuiltInApplicationVersions(task, appsServer, latestBuiltInVersion))
        builtInVersionMap.insert_or_assign(id, std::move(version));

    task.checkCancellation();
    log_(OSLogType::debug, std::string(kPrefix) + "Getting Application Files by App Id for Built-in apps...");

    // The stage is skipped only when no built-in version is known at all. In a map with entries, a
    // policy's id that is missing is still requested.
    if (!builtInVersionMap.empty()) {
        auto [packages, received] = downloadBuiltInApplicationFiles(task, appsServer, ids.builtIn,
                                                                    workingVersions, builtInVersionMap);
        for (auto& version : received)
            versionMap.insert_or_assign(version.applicationId(), std::move(version));
        for (const auto& package : packages)
            files.insert(files.end(), package.applicationFiles().begin(), package.applicationFiles().end());
    }

    ApplicationPolicies result;
    result.policies = std::move(policies);
    result.files = std::move(files);
    // Besides application ids the map holds the entry under the API source, which is the cursor of
    // the organization stage and has to be returned with the rest.
    for (auto& [key, version] : versionMap) result.versions.push_back(std::move(version));
    for (auto& [key, version] : builtInVersionMap) result.builtInVersions.push_back(std::move(version));
    return result;
}

// Pages through the own organization's files with a single cursor for all its applications, stored
// under the API source instead of an application id.
std::vector<QMApplicationFile> ApplicationPolicyDownloader::downloadOrganizationApplicationFiles(
    const TaskContext& task, const std::string& apiServer, VersionMap& versions) const {
    const std::string source = apiSource_(apiServer);
    std::vector<QMApplicationFile> result;
    // A missing entry and an unreadable one both start at 0. The cursor is entered before the
    // first request, so the source has an entry even if no file arrives.
    std::int64_t cursor = versionNumber(source, versions).value_or(0);
    enter(versions, source, cursor);

    while (true) {
        log_(OSLogType::debug, std::string(kPrefix) + "Getting Application Files by Org Id. Max version - " +
                                   std::to_string(cursor));
        const auto identity = session_->computerRegisterInfo();
        std::vector<QMApplicationFile> page = qmNetworkRequest_->sendApplicationFilesForOrgRequest(
            apiServer, identity.computerId, identity.authKey, session_->qmVersion(), kPageSize,
            std::to_string(cursor), task.requestToken());
        if (page.empty()) {
            log_(OSLogType::info,
                 std::string(kPrefix) +
                     "Current organization application files are empty. Nothing to download.");
            break;
        }
        task.checkCancellation();
        const std::int64_t askedAfter = cursor;
        // The cursor takes the highest identifier of the page, so the files may come in any order.
        // With cursor 100 and identifiers 140, 120 and 90 it becomes 140.
        for (auto& file : page) {
            if (file.applicationFileId() > cursor) cursor = file.applicationFileId();
            file.setApiSource(source);
        }
        enter(versions, source, cursor);
        const bool full = static_cast<std::int64_t>(page.size()) >= kPageSize;
        if (result.empty()) {
            result = std::move(page);
        } else {
            result.insert(result.end(), std::make_move_iterator(page.begin()),
                          std::make_move_iterator(page.end()));
        }
        // A page that is not full is the last one, and it may leave the cursor where it was. Only
        // a full page has to move it, since another request would follow.
        if (!full) break;
        if (cursor <= askedAfter) throw StalledPageError("organization application files", askedAfter);
    }

    log_(OSLogType::debug,
         std::string(kPrefix) +
             "Received application files for current organization. Application files count - " +
             std::to_string(result.size()));
    return result;
}

// Asks for each application after its own version, 0 if none is known. Unlike the built-in stage
// it has no list of latest versions to compare with, so no application is left out.
ApplicationPolicyDownloader::Packages ApplicationPolicyDownloader::downloadParentOrganizationApplicationFiles(
    const TaskContext& task, const std::string& apiServer, const std::vector<std::string>& applicationIds,
    VersionMap& versions) const {
    if (applicationIds.empty()) {
        log_(OSLogType::debug,
             std::string(kPrefix) +
                 "Getting application files for other organizations. Application versions are empty.");
        return {};
    }
    std::vector<QMApplicationVersion> requests;
    for (const auto& id : applicationIds) {
        const std::int64_t version = versionNumber(id, versions).value_or(0);
        enter(versions, id, version);
        requests.emplace_back(id, std::to_string(version));
    }
    return downloadApplicationPackages(task, apiServer, std::move(requests), false);
}

ApplicationPolicyDownloader::Packages ApplicationPolicyDownloader::downloadBuiltInApplicationFiles(
    const TaskContext& task, const std::string& appsServer, const std::vector<std::string>& applicationIds,
    const VersionMap& versions, const VersionMap& builtInVersions) const {
    std::vector<QMApplicationVersion> requests;
    for (const auto& id : applicationIds) {
        const std::int64_t local = versionNumber(id, versions).value_or(0);
        const std::optional<std::int64_t> latest = versionNumber(id, builtInVersions);
        // Leaves out applications that are up to date: local 25 with latest 40 is requested, local
        // 40 with latest 40 is not. An id without an entry has latest 0 and an unreadable entry
        // has none, and both are requested because nothing proves them current.
        if (!latest || local < *latest || *latest == 0) requests.emplace_back(id, std::to_string(local));
    }
    if (requests.empty()) {
        log_(OSLogType::debug,
             std::string(kPrefix) + "Getting Built-In application files. Application versions is empty");
        return {};
    }
    return downloadApplicationPackages(task, appsServer, std::move(requests), true);
}

// Asks for several applications at once and repeats the request for those whose package came back
// full. If A and B are asked after 0, A is full up to 900 and B is not, the next round asks for A
// alone, after 900. An application can therefore have several packages in the result, one for each
// round.
ApplicationPolicyDownloader::Packages ApplicationPolicyDownloader::downloadApplicationPackages(
    const TaskContext& task, const std::string& server, std::vector<QMApplicationVersion> applicationVersions,
    bool isBuiltInDownload) const {
    Packages result;
    if (applicationVersions.empty()) return result;
    const std::string source = apiSource_(server);
    // These names refer to the members of result, so filling them fills what is returned.
    auto& [packages, versions] = result;

    while (!applicationVersions.empty()) {
        const auto identity = session_->computerRegisterInfo();
        std::vector<QMApplicationPackage> page = qmNetworkRequest_->sendApplicationFilesRequest(
            server, identity.computerId, identity.authKey, kOSType, session_->qmVersion(), kPageSize,
            applicationVersions, isBuiltInDownload, task.requestToken());
        if (page.empty()) {
            log_(OSLogType::info, std::string(kPrefix) +
                                      (isBuiltInDownload ? "Built-in" : "Other organizations") +
                                      " application files are empty. Nothing to download.");
            break;
        }
        task.checkCancellation();
        std::vector<QMApplicationVersion> next;
        for (auto& package : page) {
            std::int64_t highest = 0;
            std::vector<QMApplicationFile> files = package.applicationFiles();
            for (auto& file : files) {
                highest = std::max(highest, file.applicationFileId());
                file.setApiSource(source);
            }
            const bool full = static_cast<std::int64_t>(files.size()) == kPageSize;
            package.setApplicationFiles(std::move(files));
            // Each round adds another entry for the same application. The callers enter them in
            // order with insert_or_assign, so the entry of the last round is the one that stays.
            versions.emplace_back(package.applicationId(), std::to_string(highest));
            if (!full) continue;
            // A full package whose files do not go past the version asked for
            // would be asked for again and again.
            const auto asked = std::find_if(applicationVersions.begin(), applicationVersions.end(),
                                            [&](const QMApplicationVersion& entry) {
                                                return entry.applicationId() == package.applicationId();
                                            });
            // A package for an application that was not in the request, or whose version cannot be
            // read, is treated as asked for after 0.
            const std::int64_t askedAfter =
                asked == applicationVersions.end() ? 0 : parseInteger(asked->applicationFileId()).value_or(0);
            if (highest <= askedAfter)
                throw StalledPageError("application files of " + package.applicationId(), askedAfter);
            next.emplace_back(package.applicationId(), std::to_string(highest));
        }
        packages.insert(packages.end(), std::make_move_iterator(page.begin()),
                        std::make_move_iterator(page.end()));
        // Applications whose package was not full drop out here, and the loop ends when none is
        // left.
        applicationVersions = std::move(next);
    }

    for (const auto& package : packages)
        log_(OSLogType::debug, std::string(kPrefix) + "Received application packages for Built-ins count - " +
                                   std::to_string(package.applicationFiles().size()));
    return result;
}

// Fetches the current versions of the built-in applications, given the highest one already known.
// If the server names an application twice, the later entry replaces the earlier.
ApplicationPolicyDownloader::VersionMap ApplicationPolicyDownloader::downloadBuiltInApplicationVersions(
    const TaskContext& task, const std::string& appsServer, std::int64_t latestVersion) const {
    const auto identity = session_->computerRegisterInfo();
    VersionMap result;
    for (auto& version : qmNetworkRequest_->sendQMApplicationVersionsRequest(
             appsServer, identity.computerId, kOSType, session_->qmVersion(), identity.authKey, latestVersion,
             task.requestToken()))
        result.insert_or_assign(version.applicationId(), std::move(version));
    return result;
}

// Tells a missing entry from an unreadable one: the first gives 0, the second no value. The
// built-in stage relies on getting no value for text that is not a number; the other callers fall
// back to 0.
std::optional<std::int64_t> ApplicationPolicyDownloader::versionNumber(const std::string& key,
                                                                       const VersionMap& versions) {
    const auto found = versions.find(key);
    if (found == versions.end()) return 0;
    return parseInteger(found->second.applicationFileId());
}

// Entries that are not numbers are passed over, and the result is never below 0, also for an empty
// list. Versions "7", "x" and "12" give 12.
std::int64_t ApplicationPolicyDownloader::maxApplicationFileVersion(
    const std::vector<QMApplicationVersion>& versions) {
    std::int64_t highest = 0;
    for (const auto& version : versions)
        if (const auto number = parseInteger(version.applicationFileId()))
            highest = std::max(highest, *number);
    return highest;
}

// Sorts the policies' application ids into built-in ones and those of other organizations.
// Policies without an organization are left out, and so are the own organization's, whose files
// come from a request made by organization.
ApplicationPolicyDownloader::ApplicationIds ApplicationPolicyDownloader::applicationIdsByOrganization(
    const std::vector<QMApplicationPolicy>& policies, const std::string& ownOrganizationId) {
    ApplicationIds ids;
    std::set<std::string> builtInSeen;
    std::set<std::string> parentSeen;
    for (const auto& policy : policies) {
        const auto& organization = policy.organizationId();
        if (!organization || organization->empty()) continue;
        if (*organization == kBuiltInOrganizationId) {
            // The sets only detect repeats, while the vectors keep the order in which ids first
            // appear. Two policies for one application thus lead to one request entry.
            if (builtInSeen.insert(policy.applicationId()).second)
                ids.builtIn.push_back(policy.applicationId());
        } else if (*organization != ownOrganizationId) {
            if (parentSeen.insert(policy.applicationId()).second)
                ids.parentOrganization.push_back(policy.applicationId());
        }
    }
    return ids;
}

}  // namespace qm
