#pragma once

#include <string>
#include <string_view>

namespace qm::logcollector {

inline constexpr std::string_view kCollectionNamePrefix = "Quillmark-";

// The name of a collection's work folder in the temporary folder, which is
// also its archive's name without ".zip": "Quillmark-" and the local time
// as "yyyy-MM-dd_HH-mm-ss".
bool isWorkFolderName(const std::string& name);

// What a collection killed on its way left behind, removed by the next one
// once it holds the collection's lock. Only what the collector itself makes
// is taken, never a name someone else could have placed: in the temporary
// folder, when that folder is the collector's own user's (root's), the
// folders with a work folder's name that are the collector's user's and
// closed to everybody else; in the destination folder, open as
// `destinationFolder`, the regular files with an archive's temporary name
// that are the collector's user's, readable by it alone and linked nowhere
// else. Nothing is followed through a link, and whatever cannot be removed
// is left as it is.
void removeLeftoverWorkFolders(const std::string& temporaryFolder);
void removeLeftoverPartialArchives(int destinationFolder);

}  // namespace qm::logcollector
