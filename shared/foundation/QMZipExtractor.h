#pragma once

#include <cstdint>
#include <string>

namespace qm {

// Unpacks a ZIP archive that anyone may have put together into a folder,
// keeping the entries' permission bits.
//
// Every entry must stay inside the folder: a name that is absolute or holds
// a ".." part, a folder on the way that is a link or a file (one from the
// archive or one already there), a link whose target is absolute or leads
// out of the folder, and any item other than a folder, file or link are
// refused. Files are created afresh, never through a link; an item already
// at an entry's place is replaced. Set-user-id, set-group-id and sticky bits
// are dropped. The declared sizes are checked against the limits before
// anything is written, and the bytes actually unpacked are counted as well.
//
// One refused entry fails the whole extraction (QMFileError with the reason
// naming the entry): what this extraction wrote is removed again, and the
// folder too when it made it, so a half-unpacked tree is never left behind.
struct QMZipExtractor {
    struct Limits {
        std::uint64_t maximumTotalSize = std::uint64_t{4} << 30;
        std::uint64_t maximumEntryCount = 200'000;
        std::uint64_t maximumLinkTargetSize = 4096;
    };

    // Extracts into `folder`, which is made when missing; an existing one
    // must be a folder, not a link to one.
    static void extractArchive(const std::string& archivePath, const std::string& folder);
    static void extractArchive(const std::string& archivePath, const std::string& folder,
                               const Limits& limits);
};

}  // namespace qm
