/*
 * Turns either wire form of an application package into the model. Both constructors send their
 * file list through one template helper and finish in the header's three-value constructor, so the
 * two key styles differ only in the wire types they start from.
 */
#include "shared/models/QMApplicationPackage.h"

#include "shared/models/QMApiApplicationFile.h"

namespace qm {

namespace {

// Keeps the wire order and gives an empty vector for an empty list.
template <typename WireFile>
std::vector<QMApplicationFile> convertFiles(const std::vector<WireFile>& wireFiles) {
    std::vector<QMApplicationFile> files;
    files.reserve(wireFiles.size());
    for (const WireFile& file : wireFiles) files.emplace_back(file);
    return files;
}

}  // namespace

QMApplicationPackage::QMApplicationPackage(const QMApiApplicationPackage& package)
    : QMApplicationPackage(package.applicationId, package.appFileCount,
                           convertFiles(package.applicationFiles)) {}

QMApplicationPackage::QMApplicationPackage(const QMApiApplicationPackageLowercase& package)
    : QMApplicationPackage(package.applicationId, package.appFileCount,
                           convertFiles(package.applicationFiles)) {}

}  // namespace qm
