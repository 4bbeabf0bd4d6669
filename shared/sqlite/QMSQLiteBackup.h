#pragma once

#include <chrono>
#include <string>

namespace qm {

// Copies the SQLite database at `source` into a new file at `destination`
// with SQLite's online backup, so a store that its owner is writing at the
// same moment is copied as one consistent state, never half of a write.
// The source is opened read-only and never created, and neither path is
// followed through a final symbolic link; a lock held by a writer is waited
// for up to `busyTimeout`. Throws QMSQLiteDatabaseError: initError when
// either file cannot be opened, execError when the copy fails (the partial
// destination is then removed).
void backupSQLiteDatabase(const std::string& source, const std::string& destination,
                          std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));

}  // namespace qm
