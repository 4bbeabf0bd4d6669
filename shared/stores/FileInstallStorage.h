#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_set.h>

#include "platform/root/ProcessWide.h"
#include "shared/foundation/StripedRWLock.h"
#include "shared/models/QMFileInstall.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMHashBox.h"

namespace qm {

enum class FileInstallStorageInsertResult { notChanged, inserted, updated };

// Which program installed which file, for the whole program: per file path
// the hash the file had when installed and its installer. Monitors ask while
// they build a program's identity, many at once; the install monitor and the
// start-up load change it alone. Each installer path is held once, and every
// record points at it by position. Every new decision on every thread asks,
// so readers share a striped lock and write no cache line in common.
class FileInstallStorage {
  public:
    FileInstallStorage();
    FileInstallStorage(const FileInstallStorage&) = delete;
    FileInstallStorage& operator=(const FileInstallStorage&) = delete;

    // The program-wide storage, made empty on first use unless a test
    // installed another.
    static std::shared_ptr<FileInstallStorage> shared();

    // Replaces everything with the stored records: the first record of a path
    // is taken whatever its date, a later one when its date is the same or
    // later than the kept one's; a record whose date or the kept one's does
    // not read is skipped.
    void load(const std::vector<QMFileInstall>& fileInstalls);

    // notChanged when the path is held with the same hash text, even from
    // another installer (which is then not recorded); otherwise records the
    // installer and answers inserted or updated.
    FileInstallStorageInsertResult insert(const QMFileInstall& fileInstall);

    // The installer of the file when its recorded hash text is the given
    // hash's; otherwise no installer, since the file changed since.
    template <QMHashKind K>
    std::vector<std::string> getInstalledBy(const std::string& filePath, const K& fileHash) const {
        return installedByOf(filePath, fileHash.container());
    }
    std::vector<std::string> getInstalledBy(const std::string& filePath, const QMHashBox& fileHash) const;

  private:
    struct QMFileInstallValue {
        QMHashBox hash;
        std::size_t installedByIndex = 0;
    };

    std::vector<std::string> installedByOf(const std::string& filePath, std::string_view hashText) const;
    // Call with the lock held alone.
    std::size_t positionOf(const std::string& installedBy);

    mutable StripedRWLock lock_;
    tsl::ordered_set<std::string> installedBySet_;                      // guarded by lock_
    std::unordered_map<std::string, QMFileInstallValue> fileInstalls_;  // guarded by lock_
};

// Test seam: installs a storage as the shared one for the lifetime of the
// object, then restores the previous one.
class ScopedFileInstallStorage : public ProcessWide<FileInstallStorage>::Scoped {
  public:
    explicit ScopedFileInstallStorage(std::shared_ptr<FileInstallStorage> storage);
};

}  // namespace qm
