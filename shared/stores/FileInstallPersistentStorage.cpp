/*
 * Moves install records between QMFileInstall values and rows of FileInstallItem. Fetching runs at
 * once in a view context and converts row by row, while appending queues one write for the whole
 * batch. A failed read reaches the caller as an exception; a failed append has no caller left to
 * tell and ends in the log.
 */
#include "shared/stores/FileInstallPersistentStorage.h"

#include <optional>
#include <string>

#include "shared/base/Logger.h"

namespace qm {

namespace {

// Quotes tell an empty text, shown as "", from a missing one, shown as nil.
std::string describe(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : "nil";
}

}  // namespace

std::vector<QMFileInstall> FileInstallPersistentStorage::fetchFileInstalls() const {
    Logger::shared()->debug("File Install Storage: Fetching file install items...");
    return withViewContext([](QMStoreContext& context) {
        std::vector<QMFileInstall> installs;
        context.query(
            "SELECT \"fullPath\", \"fileHash\", \"installedBy\", \"dateUpdated\" FROM \"FileInstallItem\" "
            "ORDER BY \"pk\"",
            [&](const QMStoreRow& row) {
                auto fullPath = row.text(0);
                auto fileHash = row.text(1);
                auto installedBy = row.text(2);
                auto dateUpdated = row.text(3);
                if (!fullPath || !fileHash || !installedBy || !dateUpdated) {
                    Logger::shared()->error(
                        "File Install Storage: Cannot convert File Install. FileInstallItem(fullPath: " +
                        describe(fullPath) + ", fileHash: " + describe(fileHash) + ", installedBy: " +
                        describe(installedBy) + ", dateUpdated: " + describe(dateUpdated) + ")");
                    // Leaves the row callback, not the fetch, so the query goes on with the next
                    // row.
                    return;
                }
                // An unreadable hash costs the record its hash but not its place in the result.
                installs.emplace_back(std::move(*fullPath),
                                      SHA256Hash::fromHexStr(*fileHash).value_or(SHA256Hash()),
                                      std::move(*installedBy), std::move(*dateUpdated));
            });
        return installs;
    });
}

void FileInstallPersistentStorage::appendFileInstalls(std::vector<QMFileInstall> fileInstalls) const {
    enqueueWrite([fileInstalls = std::move(fileInstalls)](QMStoreContext& context) {
        // The try spans the loop and the save, so a batch is stored whole or not at all: if the
        // second of three inserts throws, save is skipped and the first is rolled back too.
        try {
            for (const QMFileInstall& install : fileInstalls) {
                context.execute(
                    "INSERT INTO \"FileInstallItem\" (\"fullPath\", \"fileHash\", \"installedBy\", "
                    "\"dateUpdated\") "
                    "VALUES (?, ?, ?, ?)",
                    {install.fullPath(), install.hash().container(), install.installedBy(),
                     install.dateUpdated()});
            }
            context.save();
        } catch (const QMStoreError& error) {
            Logger::shared()->error("File Install Storage: Error appending new file install items: " +
                                    error.localizedDescription());
        }
    });
}

}  // namespace qm
