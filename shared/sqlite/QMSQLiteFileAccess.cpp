#include "shared/sqlite/QMSQLiteFileAccess.h"

namespace qm {

void restrictDatabaseFiles(const std::string& path, QMFileAccess access, bool create) {
    restrictFileAccess(path, access, create);
    // A journal or log left by a run that ended without closing the file
    // holds the same rows as the file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) restrictFileAccess(path + suffix, access, false);
}

}  // namespace qm
