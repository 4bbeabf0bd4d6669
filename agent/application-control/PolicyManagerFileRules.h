#pragma once

#include <cstddef>
#include <vector>

#include "shared/models/QMApplicationFile.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"

namespace qm {

// How the policy manager sorts the application files of a download, and how
// much of the stored file table an incremental update rewrites.
namespace PolicyManagerFileRules {

// Above this many removals one by one cost more than refilling the table.
inline constexpr std::size_t kMaxRemovalsOneByOne = 2000;

// A full replace keeps only valid additions, whole and in order.
std::vector<QMApplicationFile> filesKeptByFullReplace(std::vector<QMApplicationFile> files);

// An incremental answer: valid additions to make, and the stored files to
// take away (every removal, whatever its invalid mark). Unknown transactions
// and invalid additions are ignored. Both keep the answer's order.
struct IncrementalChanges {
    std::vector<QMApplicationFile> additions;
    std::vector<ApplicationFilesPersistentStorage::FileKey> removals;
};
IncrementalChanges incrementalChanges(const std::vector<QMApplicationFile>& files);

// What an incremental update does to the stored file table, by the number of
// removal entries and of files actually added.
enum class FileTableWrite {
    untouched,     // nothing removed, nothing added
    oneByOne,      // the removals deleted and the additions inserted
    rewriteWhole,  // more than kMaxRemovalsOneByOne removals: cleared and refilled
};
FileTableWrite fileTableWrite(std::size_t removals, std::size_t added);

}  // namespace PolicyManagerFileRules

}  // namespace qm
