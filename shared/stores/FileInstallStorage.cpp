/*
 * Keeps in memory, per file path, the hash a file was installed with and who installed it. load
 * rebuilds the map from stored records and insert changes a single path; both hold lock_ alone,
 * while lookups share it and name an installer only if the hash text still matches. Installer
 * paths sit in an insertion-ordered set and records hold positions in it. Those positions stay
 * true because the set grows at its end and is emptied only together with the map.
 */
#include "shared/stores/FileInstallStorage.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "shared/base/Logger.h"
#include "shared/foundation/QMTimeFormatter.h"

namespace qm {

namespace {

// constinit has the holder initialized at compile time, so other static initializers can reach it
// whatever order they run in.
constinit ProcessWide<FileInstallStorage> installedStorage([]() -> std::shared_ptr<FileInstallStorage> {
    return std::make_shared<FileInstallStorage>();
});

// Install dates are compared in the logs format; one formatter for the program.
const QMTimeFormatter& timeFormatter() {
    static const QMTimeFormatter formatter;
    return formatter;
}

}  // namespace

FileInstallStorage::FileInstallStorage() = default;

std::shared_ptr<FileInstallStorage> FileInstallStorage::shared() {
    return installedStorage.get();
}

// Inserting an installer that is already held adds nothing and yields its existing place: with /a
// and /b held, /b answers 1 and a new /c answers 2.
std::size_t FileInstallStorage::positionOf(const std::string& installedBy) {
    const auto [position, added] = installedBySet_.insert(installedBy);
    return static_cast<std::size_t>(position - installedBySet_.begin());
}

void FileInstallStorage::load(const std::vector<QMFileInstall>& fileInstalls) {
    std::unique_lock guard(lock_);
    installedBySet_.clear();
    fileInstalls_.clear();
    std::unordered_map<std::string, std::string> keptDates;
    for (const QMFileInstall& record : fileInstalls) {
        const auto kept = keptDates.find(record.fullPath());
        if (kept != keptDates.end()) {
            const auto keptDate = timeFormatter().getTimestampDateFrom(kept->second);
            const auto recordDate = timeFormatter().getTimestampDateFrom(record.dateUpdated());
            if (!keptDate || !recordDate) {
                Logger::shared()->debug("FileInstallStorage: Unable to get Date from String date");
                continue;
            }
            if (*keptDate > *recordDate) continue;
        }
        fileInstalls_.insert_or_assign(record.fullPath(),
                                       QMFileInstallValue{record.hash(), positionOf(record.installedBy())});
        // The date is noted only for a record that was taken, so the next record of this path is
        // measured against the current holder, not against a skipped one.
        keptDates[record.fullPath()] = record.dateUpdated();
    }
}

FileInstallStorageInsertResult FileInstallStorage::insert(const QMFileInstall& fileInstall) {
    std::unique_lock guard(lock_);
    const auto held = fileInstalls_.find(fileInstall.fullPath());
    if (held != fileInstalls_.end() && held->second.hash.container() == fileInstall.hash().container())
        return FileInstallStorageInsertResult::notChanged;
    const bool hadEntry = held != fileInstalls_.end();
    QMFileInstallValue value{fileInstall.hash(), positionOf(fileInstall.installedBy())};
    if (hadEntry) {
        // positionOf changes the installer set and not the map, so held still points at the entry
        // found above.
        held->second = std::move(value);
        return FileInstallStorageInsertResult::updated;
    }
    fileInstalls_.emplace(fileInstall.fullPath(), std::move(value));
    return FileInstallStorageInsertResult::inserted;
}

std::vector<std::string> FileInstallStorage::installedByOf(const std::string& filePath,
                                                           std::string_view hashText) const {
    std::shared_lock guard(lock_);
    const auto held = fileInstalls_.find(filePath);
    if (held == fileInstalls_.end() || held->second.hash.container() != hashText) return {};
    // The text is copied out before guard unlocks, so a later load cannot remove it from under the
    // caller.
    return {*installedBySet_.nth(held->second.installedByIndex)};
}

std::vector<std::string> FileInstallStorage::getInstalledBy(const std::string& filePath,
                                                            const QMHashBox& fileHash) const {
    return installedByOf(filePath, fileHash.container());
}

ScopedFileInstallStorage::ScopedFileInstallStorage(std::shared_ptr<FileInstallStorage> storage)
    : ProcessWide<FileInstallStorage>::Scoped(installedStorage, std::move(storage)) {}

}  // namespace qm
