#pragma once

#include <string>

#include "shared/foundation/QMFileAccess.h"

namespace qm {

// restrictFileAccess for a database file and each companion SQLite keeps
// beside it ("-journal", "-wal", "-shm") that exists; `create` makes only
// the database file.
void restrictDatabaseFiles(const std::string& path, QMFileAccess access, bool create);

}  // namespace qm
