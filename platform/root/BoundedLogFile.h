#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm {

// A log file that one or several processes append to, bounded: once a write
// leaves it longer than its bound it becomes "<name>.1" (replacing the one
// before) and a fresh file takes its place, so a log takes about twice its
// bound however much is logged, and the newest lines are always kept.
//
// Root's logs sit in folders every user can read. The file is reached only
// through a folder no other user may write (openFolder), opened there
// without following a link, and refused when it belongs to another user; a
// file made here is 0644 whatever the umask, since a root log must not
// become a user's to write because root ran under his umask.
//
// The file is opened at the first write. A folder or file that cannot be
// opened (the descriptor table full for a moment) is tried again at a later
// write, once kRetryInterval has passed. Until then the lines go on into the
// file held, even when a turn-over already moved it aside: no line is
// dropped for want of a descriptor.
//
// The file's name holds the writer's own regular file with no other name;
// whatever else is there (a second link, which a user may make to any file
// he sees, another user's file, a folder, a FIFO, a link, all left from a
// time the folder was open to users) would stop the log for good: under the
// turn-over's lock the writer's own file becomes the older file, as at a
// turn-over, anything else is removed, and a fresh file is made in its place.
//
// A file held that has no name left (removed with its folder, or by another
// writer) takes no more lines: the writer goes back to the folder by its
// path, made again when missing, and opens the named file there. During a
// long shortage the file held takes lines up to twice its bound; the lines
// past that are counted, and a summary of them (the withheld option) is
// written once a file opens, or before the next line that goes in.
//
// Several processes may write one log, each through a descriptor of its own.
// A turn-over happens under a lock file beside the log, "<name>.lock", that
// only the log's owner can open (a lock on the log itself could be held for
// good by anyone who may read it; anything else at the lock's name is
// replaced by the lock: removed, or when it is too large or too deep to be
// removed at once, moved aside under "<name>.left-over-…", which each
// turn-over then removes a bounded step of), and only while the file held is
// still the one named: a writer that finds it moved aside follows to the fresh file
// rather than moving that one aside in its turn, which would throw away the
// older file's lines. A writer whose file another passed the bound of, moved
// aside or removed writes its next line to the named file, so that neither
// file goes past its bound by more than the lines written at that moment, and
// no line goes to a removed file.
//
// Not synchronised: one thread at a time.
class BoundedLogFile {
  public:
    // Monotonic time.
    using Now = std::function<std::chrono::nanoseconds()>;
    // openat(2), which tests make fail as a full descriptor table does.
    using OpenAt = std::function<int(int folder, const char* name, int flags, mode_t mode)>;

    static constexpr std::chrono::seconds kRetryInterval{1};

    struct Options {
        std::uint64_t maximumBytes = std::uint64_t{8} << 20;
        Now now = monotonicNow;
        OpenAt openAt = systemOpenAt;
        // Told of every attempt to open the file that failed.
        std::function<void()> openFailed;
        // Told of every turn-over that could not have its lock.
        std::function<void()> turnOverFailed;
        // The line that sums up the lines left out during a shortage,
        // newline included; a plain count when not given.
        std::function<std::string(std::uint64_t lines)> withheld;
    };

    // withheld: left out, the file held being past twice its bound.
    enum class Written { yes, noFile, failed, withheld };

    // CLOCK_MONOTONIC.
    static std::chrono::nanoseconds monotonicNow();
    static int systemOpenAt(int folder, const char* name, int flags, mode_t mode);

    // Opens the log's folder; none (errno set) when it cannot be opened or
    // is refused.
    using FolderOpener = std::function<std::optional<UniqueFd>()>;

    // The folder `base`/`below[0]`/`below[1]`/…: each folder is made 0755
    // when missing, whatever the umask, and those below `base` are opened
    // without following a link. None (errno set) when a folder cannot be
    // made or opened, or one below `base`, or `base` itself when nothing is
    // below it, belongs to a user other than the process's own and root, or
    // may be written by its group or others (EPERM). With `setRight`, a
    // folder below `base` of the process's own user that its group or others
    // may write (left so by an older install) is set to 0755 instead. The
    // folders of `base` are made only below `within`, which is never made
    // itself: a `base` outside it that is missing is not made at all.
    static std::optional<UniqueFd> openFolder(const std::string& base, const std::vector<std::string>& below,
                                              bool setRight = false, const std::string& within = "/");

    // Nothing is opened yet.
    BoundedLogFile(FolderOpener openFolder, std::string name, Options options);

    // Opens the folder, unless open already, and the file, making it when
    // missing; the file held so far is given up only once the named one is
    // open. False (errno set) when either cannot be opened, or the entry at
    // the file's name cannot be moved aside.
    bool open();

    // Makes the file when it is missing, for the first write to open.
    bool make();
    // Removes the file and its older file and makes an empty one in their
    // place, for the first write to open.
    bool startAfresh();

    // `text` appended in one write, the file then turned over when it has
    // passed its bound. noFile when no file is open and none could be yet;
    // failed when the write fell short.
    Written write(std::string_view text);

  private:
    bool haveFolder();
    // The held file's length; none when unknown. A held file with no name
    // left is let go, with the folder, which may have gone with it.
    std::optional<std::uint64_t> heldLength();
    std::optional<UniqueFd> openNamed();
    // Moves aside the entry at the log's name that is not the writer's
    // own file with that name alone (`judged`, or whatever is there when
    // none); true when the name is free or holds such a file again.
    bool replaceNamed(const struct stat* judged);
    void turnOver();
    // The turn-over's lock, held; none (errno set, a retry set and
    // reported) when it cannot be had.
    std::optional<UniqueFd> lockedForTurnOver();
    // The turn-over's lock file, a regular file of the process's own user,
    // in place of whatever else is at its name; none (errno set) when it
    // cannot be opened.
    std::optional<UniqueFd> openLock();
    // Frees `name` in the log's folder: what is there is removed, or when
    // it cannot be at once, moved aside for later steps to remove.
    bool removeOrMoveAside(const std::string& name);
    // Moves `name` in `folder` to a left-over name of the log's folder.
    bool moveAside(int folder, const char* name);
    // One bounded step of removing what was moved aside.
    void removeLeftovers();
    void sumUpWithheld();
    bool due() const;
    void retryLater();

    const FolderOpener openFolder_;
    UniqueFd folder_;
    const std::string name_;
    const std::string olderName_;
    const std::string lockName_;
    const std::string leftoverPrefix_;
    Options options_;
    UniqueFd file_;
    // The file held is no longer the one named (or none is held): the next
    // write opens the named one, when due.
    bool detached_ = true;
    std::optional<std::chrono::nanoseconds> retryAt_;
    // The turn-over's lock is held by this writer.
    bool turningOver_ = false;
    // Lines left out since a file last opened.
    std::uint64_t withheldLines_ = 0;
};

}  // namespace qm
