#pragma once

#include <string>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm {

// A login session on the machine's seat, as the login manager records it
// under /run/systemd (read through the system root).
struct SeatSession {
    std::string id;
    std::string user;
    // The login manager's session type: "x11", "wayland", "mir" for a
    // graphical session, "tty" and others for a text one.
    std::string type;
    bool active = false;

    // A session with a display: the only kind a per-user program with
    // windows is started for.
    bool graphical() const;
    bool operator==(const SeatSession&) const = default;
};

// The sessions on seat0 (its SESSIONS list and its active one), in the
// seat's order, without those being closed. Session identifiers that could
// leave the sessions folder are skipped, as are sessions without a user.
std::vector<SeatSession> seatSessions();

// Tells when the login manager's records of seats and sessions may have
// changed, so that a program can read them again instead of polling: a
// descriptor to wait on, readable after a change. Folders that appear later
// are watched from the next drain on.
class SessionRecordWatcher {
  public:
    SessionRecordWatcher();
    SessionRecordWatcher(const SessionRecordWatcher&) = delete;
    SessionRecordWatcher& operator=(const SessionRecordWatcher&) = delete;

    // Readable when something changed; -1 when watching is not possible.
    int fd() const { return changes_.get(); }
    // Takes the pending notifications; true when there were any. Adds the
    // watches of folders made since.
    bool drain();
    // True when every folder of the records is watched; until then a change
    // may come unannounced, and the caller reads the records again now and then.
    bool complete() const { return watched_ == 3; }

  private:
    void addWatches();

    UniqueFd changes_;
    int watched_ = 0;
};

}  // namespace qm
