/*
 * Tells a delegate when the content of the admin group's file has changed. Creation records the
 * file's date and SHA-256 digest and sets an inotify watch on its folder; startListening then runs
 * a thread that turns folder events into checks on a serial queue. A check notifies only if the
 * file has both a later date and another digest than recorded. The watch and the recorded state
 * belong to the listener and outlast a stop, while the thread lives from start to stop.
 */
#include "agent/elevation/AdminGroupListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/identity/AccountDirectory.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMFileHelper.h"

namespace qm {

namespace {

// Turns a failed read into nullopt, so callers handle a file that is missing or unreadable without
// an exception.
std::optional<std::string> digestOf(const std::string& file) {
    try {
        return HashUtils::sha256(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The folder's events, read on a thread of its own and handed to the
// listener's queue one check per event.
class AdminGroupListener::Source {
  public:
    Source(int watchDescriptor, std::weak_ptr<AdminGroupListener> listener, DispatchQueue queue)
        : cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Without the eventfd the thread could not be told to end, so none is started.
        if (!cancel_) return;
        try {
            thread_ = std::thread([this, watchDescriptor, listener = std::move(listener),
                                   queue = std::move(queue)] { run(watchDescriptor, listener, queue); });
        } catch (const std::system_error&) {
            // No thread to spare: no events arrive until the next start.
        }
    }
    ~Source() {
        if (!thread_.joinable()) return;
        // Adding one to the eventfd makes it readable, which wakes a poll that has no timeout. The
        // join must follow, because the thread uses this object's members.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(cancel_.get(), &one, sizeof one);
        thread_.join();
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

  private:
    void run(int watchDescriptor, const std::weak_ptr<AdminGroupListener>& listener,
             const DispatchQueue& queue) {
        // Aligned because events are read in place through a cast. The size leaves ample room for
        // an event with the longest file name, without which read would fail.
        alignas(inotify_event) char buffer[4096];
        pollfd sources[2] = {{watchDescriptor, POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(sources, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop is looked at before the folder, so events still unread do not delay the
            // join.
            if (sources[1].revents != 0) return;
            if (sources[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            for (;;) {
                // The descriptor is non-blocking, so read fails once the pending events are
                // drained and control goes back to poll.
                const ssize_t length = ::read(watchDescriptor, buffer, sizeof buffer);
                if (length <= 0) break;
                for (ssize_t offset = 0; offset < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    // Events vary in length: a 16-byte header followed by len bytes of padded
                    // name. With len 16, the next event starts 32 bytes on.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    // The weak pointer keeps a waiting check from prolonging the listener's life;
                    // if the listener is gone, the check does nothing.
                    queue.async([listener] {
                        if (const auto self = listener.lock()) self->checkAdminGroupChanges();
                    });
                }
            }
        }
    }

    // Declared before the thread so that it exists when the thread starts.
    UniqueFd cancel_;
    std::thread thread_;
};

std::optional<AdminGroupListener::Date> AdminGroupListener::creationDate(const std::string& file) {
    // The creation time is preferred. Where there is none, the time of the last status change
    // stands in, which moves with changes to content or metadata.
    if (const auto born = QMFileHelper::creationDateForFile(file)) return born;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_ctim.tv_sec) +
                                                           std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
}

std::shared_ptr<AdminGroupListener> AdminGroupListener::create() {
    const auto directory = accountDirectory();
    return create(directory->groupsFolder(), directory->adminGroupFile());
}

std::shared_ptr<AdminGroupListener> AdminGroupListener::create(const std::string& groupsFolder,
                                                               const std::string& adminGroupFile) {
    // Date and digest are taken before the watch is set, so a change made in between still differs
    // from them at the next check.
    const auto date = creationDate(adminGroupFile);
    if (!date) return nullptr;
    const auto hash = digestOf(adminGroupFile);
    if (!hash) return nullptr;
    UniqueFd descriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!descriptor) return nullptr;
    // Every change of the folder's entries: a group file is replaced by a
    // rename as often as it is written in place.
    if (::inotify_add_watch(descriptor.get(), groupsFolder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ONLYDIR) < 0)
        return nullptr;
    // The listener must be owned by a shared_ptr, since startListening hands out weak_from_this;
    // without an owner that would be empty and no check would run.
    return std::shared_ptr<AdminGroupListener>(
        new AdminGroupListener(adminGroupFile, std::move(descriptor), *date, *hash));
}

AdminGroupListener::AdminGroupListener(std::string adminGroupFile, UniqueFd groupsFileDescriptor, Date date,
                                       std::string hash)
    : adminGroupFile_(std::move(adminGroupFile)),
      groupsFileDescriptor_(std::move(groupsFileDescriptor)),
      adminGroupCreationDate_(date),
      adminGroupHash_(std::move(hash)),
      listenerQueue_("com.quillmark.agent.admin-group-listener", DispatchQueue::Kind::serial,
                     QualityOfService::defaultClass) {}

// Defined here because deleting the Source needs its full definition.
AdminGroupListener::~AdminGroupListener() = default;

void AdminGroupListener::setDelegate(std::weak_ptr<AdminGroupListenerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void AdminGroupListener::startListening() {
    std::lock_guard lock(sourceMutex_);
    if (source_) return;
    // Events queue up in the descriptor from creation on, so those from before a start, or between
    // a stop and the next start, are read now.
    source_ = std::make_unique<Source>(groupsFileDescriptor_.get(), weak_from_this(), listenerQueue_);
}

void AdminGroupListener::stopListening() {
    // Declared outside the locked block so that the Source is destroyed, and its thread joined,
    // after the mutex is released. Checks already queued may still run afterwards.
    std::unique_ptr<Source> stopped;
    {
        std::lock_guard lock(sourceMutex_);
        stopped = std::move(source_);
    }
}

bool AdminGroupListener::isListening() const {
    std::lock_guard lock(sourceMutex_);
    return source_ != nullptr;
}

void AdminGroupListener::checkAdminGroupChanges() {
    const auto date = creationDate(adminGroupFile_);
    // One replacement can raise several events; the first check to see the new date records it and
    // the later ones end here. A file missing for a moment leaves the recorded state as it was.
    if (!date || *date <= adminGroupCreationDate_) return;
    adminGroupCreationDate_ = *date;
    const auto hash = digestOf(adminGroupFile_);
    // Recorded date 100 and digest A: a file dated 120 with digest A moves the date to 120 but
    // notifies nobody, while digest B goes on to the delegate.
    if (!hash || *hash == adminGroupHash_) return;
    adminGroupHash_ = *hash;
    if (const auto delegate = delegate_.lock()) delegate->adminGroupChanged();
}

}  // namespace qm
