#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm {

// Depth-first walk of a folder tree that stays inside it. Every folder below
// the root is opened through its parent's open descriptor without following
// a symbolic link, so a folder replaced by a link after it was listed is not
// entered; only the root itself may be reached through a link.
//
// A folder is listed whole when it is entered, and an entry is returned
// before its contents, so the caller can still skip them. The walk keeps the
// names still to come of the folders on its current path and nothing of what
// it has passed. It holds a descriptor for at most heldDescriptors folders of
// that path, the deepest ones; a shallower folder gets its descriptor back
// through the ".." of the folder below it, accepted only when it is still the
// very folder that was listed, so the depth of a tree never runs the process
// out of descriptors.
//
// An unreadable folder, or one that can no longer be reached from the root,
// is not entered; the walk goes on with the next entry. Move-only; one thread
// at a time.
class QMDirectoryWalker {
  public:
    static constexpr std::size_t heldDescriptors = 32;

    // None when the root cannot be opened as a folder. Trailing slashes of
    // the root are dropped; "/" walks the whole file system.
    static std::optional<QMDirectoryWalker> open(std::string root);

    // The path of the next entry (root path, "/", name, …), or none at the
    // end. A folder just returned is entered on the next call.
    std::optional<std::string> next();

    // The folder last returned is not entered.
    void skipDescendants() { pendingDescent_ = false; }

  private:
    struct Entry {
        std::string name;
        unsigned char type;
    };
    struct Level {
        // path_ up to this length names the folder.
        std::size_t pathLength = 0;
        std::vector<Entry> entries;
        std::size_t next = 0;
        UniqueFd descriptor;
        // Taken when the descriptor is given up, to recognise the folder when
        // it is opened again.
        bool identified = false;
        dev_t device = 0;
        ino_t inode = 0;
        // Seen to be no longer where it was listed: nothing below it is
        // entered any more.
        bool lost = false;
    };

    QMDirectoryWalker() = default;

    void list(UniqueFd folder, std::size_t pathLength);
    void enterPending();
    void popLevel();
    void hold(std::size_t index, UniqueFd descriptor);
    void limitHeldDescriptors();
    bool reacquire(std::size_t index);
    std::string nameOf(std::size_t index) const;

    std::string root_;
    // The path of the deepest level, followed by the entry last returned.
    std::string path_;
    std::vector<Level> levels_;
    std::size_t held_ = 0;
    // No level below this index holds a descriptor.
    std::size_t oldestHeld_ = 0;
    bool pendingDescent_ = false;
};

}  // namespace qm
