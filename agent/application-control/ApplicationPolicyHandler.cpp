/*
 * Applies a full or an incremental set of application policies to the in-memory store first, then
 * to the database. A full set replaces everything and reaches the database in one call, while an
 * incremental one becomes a series of queued writes for policies, files and versions. The
 * in-memory step of an incremental update also yields the file lists that those writes use, so it
 * can't be moved after them. Queue order matters too, since clearing writes must run before the
 * writes that fill the same table.
 */
#include "agent/application-control/ApplicationPolicyHandler.h"

#include <string>
#include <utility>

#include "agent/application-control/PolicyManagerFileRules.h"

namespace qm {

ApplicationPolicyHandler::ApplicationPolicyHandler(std::shared_ptr<ApplicationPolicyInternalStorage> storage,
                                                   std::shared_ptr<PolicyDatabase> policyDatabase,
                                                   LogSink log)
    : applicationPolicyInternalStorage_(std::move(storage)),
      policyDatabase_(std::move(policyDatabase)),
      log_(std::move(log)) {}

// The file list is filtered before the two paths split, so memory and database receive the same
// files. With isFromDatabase true the method returns before any write.
void ApplicationPolicyHandler::savePolicies(ApplicationPolicies policies, bool isFromDatabase) {
    log_(OSLogType::debug, "Application Policy Manager: Saving policies...");
    std::vector<QMApplicationFile> files =
        PolicyManagerFileRules::filesKeptByFullReplace(std::move(policies.files));
    log_(OSLogType::debug, "Application Policy Manager: Saving internal application policy storage");
    // The start-up load hands back what the store holds: nothing to write.
    if (isFromDatabase) {
        applicationPolicyInternalStorage_->setPolicies(std::move(policies.policies), std::move(files),
                                                       policies.versions, policies.builtInVersions);
        return;
    }
    // No std::move here, unlike the start-up branch: the same policies, files and versions are
    // still needed for the database call below.
    applicationPolicyInternalStorage_->setPolicies(policies.policies, files, policies.versions,
                                                   policies.builtInVersions);

    // One transaction: a crash or a failed write in the middle must not leave
    // the new policies over the old files, or none at all, for the next start.
    policies.files = std::move(files);
    // policies.files was moved from at the top, so the filtered list has to be put back before
    // this call.
    policyDatabase_->replaceApplicationPolicies(std::move(policies));
}

void ApplicationPolicyHandler::updatePolicies(ApplicationPolicies policies) {
    log_(OSLogType::debug, "Application Policy Manager: Updating policies...");
    auto changes = PolicyManagerFileRules::incrementalChanges(policies.files);
    std::vector<ApplicationFileRemoval> removals;
    removals.reserve(changes.removals.size());
    for (const auto& removal : changes.removals)
        removals.push_back({removal.applicationId, removal.apiSource, removal.applicationFileId});

    log_(OSLogType::debug, "Application Policy Manager: Updating internal application policy storage");
    // allFiles is the list for a whole rewrite, and added is the list for a write of the additions
    // alone.
    auto [allFiles, added] = applicationPolicyInternalStorage_->updatePolicies(
        policies.policies, changes.additions, removals, policies.versions, policies.builtInVersions);

    const auto storage = policyDatabase_->applicationFilesStorage();
    log_(OSLogType::debug, "Application Policy Manager: Updating " +
                               std::to_string(policies.policies.size()) + " policies database");
    if (storage) {
        storage->enqueueWrite(
            [](QMStoreContext& context) { ApplicationFilesPersistentStorage::removeAllPolicies(context); });
        // Moves the policy list out, so its size must be read before this point, as the log line
        // above does.
        storage->enqueueWrite([policies = std::move(policies.policies)](QMStoreContext& context) {
            ApplicationFilesPersistentStorage::appendPolicies(policies, context);
        });
    }

    // Counted now because the one-by-one branch moves changes.removals into its queued write and
    // still needs the number.
    const std::size_t removed = changes.removals.size();
    // The choice rests on two counts: removals asked for and additions reported by the in-memory
    // store. With 3 removals and 0 additions, for example, the one-by-one branch queues the
    // removal and skips the save.
    switch (PolicyManagerFileRules::fileTableWrite(removed, added.size())) {
        case PolicyManagerFileRules::FileTableWrite::untouched:
            break;
        case PolicyManagerFileRules::FileTableWrite::rewriteWhole:
            log_(OSLogType::debug,
                 "Application Policy Manager: Changed files count is too big. Rewriting whole database.");
            // Queued ahead of the save of allFiles; in the reverse order the table would end up
            // empty.
            if (storage)
                storage->enqueueWrite([](QMStoreContext& context) {
                    ApplicationFilesPersistentStorage::removeAllFiles(context);
                });
            policyDatabase_->saveApplicationFiles(std::move(allFiles));
            break;
        case PolicyManagerFileRules::FileTableWrite::oneByOne:
            if (removed > 0) {
                log_(OSLogType::debug, "Application Policy Manager: Removing " + std::to_string(removed) +
                                           " application files from database");
                // Removals go in before additions, so a key present in both is not deleted after
                // its new row is written.
                if (storage)
                    storage->enqueueWrite([keys = std::move(changes.removals)](QMStoreContext& context) {
                        ApplicationFilesPersistentStorage::removeApplicationFiles(keys, context);
                    });
            }
            if (!added.empty()) {
                log_(OSLogType::debug, "Application Policy Manager: Adding " + std::to_string(added.size()) +
                                           " new application files to database");
                policyDatabase_->saveApplicationFiles(std::move(added));
            }
            break;
    }

    log_(OSLogType::debug, "Application Policy Manager: Updating " +
                               std::to_string(policies.versions.size()) +
                               " application versions in database");
    // Versions are saved even when the file table is untouched. The flag keeps the two sets apart:
    // false here, true for the built-in versions below.
    if (storage) storage->saveVersions(policies.versions, false);
    log_(OSLogType::debug, "Application Policy Manager: Updating " +
                               std::to_string(policies.builtInVersions.size()) +
                               " application built-in versions in database");
    if (storage) storage->saveVersions(policies.builtInVersions, true);
}

// Called from the storage's own queue, this would wait for the very operation it runs in and never
// return. With no storage loaded there is no queue to wait for, so it returns at once.
void ApplicationPolicyHandler::waitUntilPoliciesSaved() {
    log_(OSLogType::info,
         "Application Policy Manager: Waiting until Application policies are saved to disk...");
    if (const auto storage = policyDatabase_->applicationFilesStorage())
        storage->persistentContainerQueue()->waitUntilAllOperationsAreFinished();
    log_(OSLogType::info, "Application Policy Manager: Application policies are saved to disk.");
}

}  // namespace qm
