/*
 * Sorts downloaded application files into additions and removals, and picks how the stored table
 * is written. Both sorters use the same test for a valid addition, so a full replace and an
 * incremental update accept the same files.
 */
#include "agent/application-control/PolicyManagerFileRules.h"

#include <utility>

namespace qm::PolicyManagerFileRules {

namespace {
bool isValidAddition(const QMApplicationFile& file) {
    return file.transactionType() == QMTransactionType::add && !file.isInvalidApplicationFile();
}
}  // namespace

std::vector<QMApplicationFile> filesKeptByFullReplace(std::vector<QMApplicationFile> files) {
    std::erase_if(files, [](const QMApplicationFile& file) { return !isValidAddition(file); });
    return files;
}

IncrementalChanges incrementalChanges(const std::vector<QMApplicationFile>& files) {
    IncrementalChanges changes;
    for (const auto& file : files) {
        if (file.transactionType() == QMTransactionType::remove) {
            // The stored file is named by the related id; the entry's own id belongs to the
            // removal itself.
            changes.removals.push_back({file.applicationId(), file.apiSource(), file.relatedAppFileId()});
        } else if (isValidAddition(file)) {
            changes.additions.push_back(file);
        }
    }
    return changes;
}

FileTableWrite fileTableWrite(std::size_t removals, std::size_t added) {
    if (removals == 0 && added == 0) return FileTableWrite::untouched;
    // Only removals count against the limit, so additions alone never cause a rewrite.
    return removals > kMaxRemovalsOneByOne ? FileTableWrite::rewriteWhole : FileTableWrite::oneByOne;
}

}  // namespace qm::PolicyManagerFileRules
