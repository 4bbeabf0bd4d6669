/*
 * Builds the list of sessions on seat0 from the login manager's state files, and watches the
 * folders of those files through a non-blocking inotify descriptor. The two halves share no state:
 * a caller waits on the descriptor, drains it, and then calls seatSessions() to read everything
 * afresh.
 */
#include "platform/identity/SeatSessions.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/root/SystemPath.h"

namespace qm {
namespace {

// The KEY=value pairs of a login-manager state file.
std::optional<std::string> recordValue(const std::string& file, std::string_view key) {
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        // The "=" must follow at once, so "STATE" does not match a line such as "STATES=1"; the
        // size check keeps that index inside the line.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

// A session identifier becomes a file name: nothing that could leave the
// sessions folder is accepted.
bool plainSessionId(std::string_view id) {
    // Both dot names consist of allowed characters only, so the test below would let them through.
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

}  // namespace

bool SeatSession::graphical() const {
    return type == "x11" || type == "wayland" || type == "mir";
}

std::vector<SeatSession> seatSessions() {
    const std::string seat = systemPath("/run/systemd/seats/seat0");
    std::vector<std::string> ids;
    if (const auto listed = recordValue(seat, "SESSIONS")) {
        std::istringstream words(*listed);
        for (std::string id; words >> id;) ids.push_back(id);
    }
    const auto active = recordValue(seat, "ACTIVE");
    // The active session may be missing from the list; it is then added last, and only once.
    if (active && std::find(ids.begin(), ids.end(), *active) == ids.end()) ids.push_back(*active);

    std::vector<SeatSession> sessions;
    for (const auto& id : ids) {
        if (!plainSessionId(id)) continue;
        const std::string record = systemPath("/run/systemd/sessions/" + id);
        auto user = recordValue(record, "USER");
        // A record without STATE is kept, because an empty optional does not equal "closing".
        if (!user || user->empty() || recordValue(record, "STATE") == "closing") continue;
        sessions.push_back({id, std::move(*user), recordValue(record, "TYPE").value_or(""), active == id});
    }
    return sessions;
}

SessionRecordWatcher::SessionRecordWatcher() : changes_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    addWatches();
}

void SessionRecordWatcher::addWatches() {
    if (!changes_) return;
    // The login manager replaces its records by renaming new files into place.
    constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
    // Counted anew, since every folder is added again below; otherwise the count would pass 3 and
    // complete() would turn false.
    watched_ = 0;
    for (const char* folder : {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"}) {
        // Adding a watch again for the same folder keeps one watch.
        if (::inotify_add_watch(changes_.get(), systemPath(folder).c_str(), kChanges | IN_ONLYDIR) >= 0)
            ++watched_;
    }
}

bool SessionRecordWatcher::drain() {
    if (!changes_) return false;
    bool changed = false;
    alignas(inotify_event) char events[4096];
    while (::read(changes_.get(), events, sizeof events) > 0) changed = true;
    // After a change a folder may have been deleted and made again, which loses its watch, so all
    // are added again.
    if (changed || !complete()) addWatches();
    return changed;
}

}  // namespace qm
