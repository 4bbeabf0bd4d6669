#pragma once

#include <string>

namespace qm {

// Packs a folder into one ZIP archive.
struct QMArchiver {
    // Writes a ZIP archive of the whole contents of the folder `from` (entries
    // named by their paths relative to it) to `in`/`archiveName`.zip. The
    // archive is made under a temporary name and then moved into place; an
    // existing item at the destination is never replaced. Throws QMFileError:
    // when `from` is missing or not a folder (nothing is written), when a part
    // of it cannot be read, or when the move fails; nothing is left behind.
    static void createArchive(const std::string& from, const std::string& in, const std::string& archiveName);
};

}  // namespace qm
