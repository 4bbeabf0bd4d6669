#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/UniqueFd.h"

namespace qm {

class AdminGroupListenerDelegate {
  public:
    virtual ~AdminGroupListenerDelegate() = default;
    // Called on the listener's queue.
    virtual void adminGroupChanged() = 0;
};

// Notices when the admin group may have changed, so that the admin-users
// rule is enforced again at once. It watches the folder that holds the
// group's file; on each event the file counts as changed only when it was
// written anew (a later creation date) with other content.
class AdminGroupListener : public std::enable_shared_from_this<AdminGroupListener> {
  public:
    using Date = std::chrono::system_clock::time_point;

    // The group file of the process's account directory; none when its date
    // or digest cannot be read or its folder cannot be watched.
    static std::shared_ptr<AdminGroupListener> create();
    static std::shared_ptr<AdminGroupListener> create(const std::string& groupsFolder,
                                                      const std::string& adminGroupFile);
    ~AdminGroupListener();
    AdminGroupListener(const AdminGroupListener&) = delete;
    AdminGroupListener& operator=(const AdminGroupListener&) = delete;

    void setDelegate(std::weak_ptr<AdminGroupListenerDelegate> delegate);
    // Does nothing while listening.
    void startListening();
    // Does nothing while idle; the folder stays open for a later start.
    void stopListening();
    bool isListening() const;

    // The event handler, on the listener's queue: compares and reports.
    void checkAdminGroupChanges();

    const DispatchQueue& listenerQueue() const { return listenerQueue_; }
    // What was seen last; read them on the listener's queue.
    Date adminGroupCreationDate() const { return adminGroupCreationDate_; }
    const std::string& adminGroupHash() const { return adminGroupHash_; }

    // The file's birth time, or its change time where the file system keeps
    // no birth time; none when the file cannot be examined.
    static std::optional<Date> creationDate(const std::string& file);

  private:
    class Source;
    AdminGroupListener(std::string adminGroupFile, UniqueFd groupsFileDescriptor, Date date,
                       std::string hash);

    const std::string adminGroupFile_;
    UniqueFd groupsFileDescriptor_;
    Date adminGroupCreationDate_;
    std::string adminGroupHash_;
    // Start runs on the start-up task and stop on the main queue: they may meet.
    mutable std::mutex sourceMutex_;
    std::unique_ptr<Source> source_;  // present while listening; guarded by sourceMutex_
    DispatchQueue listenerQueue_;
    std::weak_ptr<AdminGroupListenerDelegate> delegate_;  // set before listening
};

}  // namespace qm
