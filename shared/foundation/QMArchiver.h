#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Packs a folder into one ZIP archive.
struct QMArchiver {
    // Who a finished archive is handed to.
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // Writes a ZIP archive of the whole contents of the folder `from` (entries
    // named by their paths relative to it) to `in`/`archiveName`.zip. The
    // archive is made under a temporary name and then moved into place; an
    // existing item at the destination is never replaced. Throws QMFileError:
    // when `from` is missing or not a folder (nothing is written), when a part
    // of it cannot be read, or when the move fails; nothing is left behind.
    static void createArchive(const std::string& from, const std::string& in, const std::string& archiveName);

    // The same between two open folders, for a destination that others may
    // change under the writer: the archive is created in `destinationFolder`
    // without following a link, written, synced and given its final name
    // through that descriptor alone, so no name there is ever looked up again
    // and nothing is written anywhere else. It is readable by its owner alone
    // (mode 0600), handed to `owner` before it takes its name when one is
    // given. `sourceFolder` is read through its descriptor, every item in it
    // opened without following a link.
    static void createArchiveAt(int sourceFolder, int destinationFolder, const std::string& archiveName,
                                const std::optional<Owner>& owner = std::nullopt);

    // Whether `name` is one the archive is written under before it takes its
    // own: what a writer killed on the way leaves in the destination.
    static bool isTemporaryArchiveName(std::string_view name);
};

}  // namespace qm
