#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm::uninstaller {

// The product's processes, told by the executable file they run, never by
// their name: a name is short and anybody's program may carry it. Each one
// found is held by a process descriptor, so a signal sent later reaches that
// very process and never one that took over its number.
class ProductProcesses {
  public:
    // The processes running the file at `executablePath` (as this system root
    // names it).
    static ProductProcesses runningExecutable(const std::string& executablePath);
    // The processes of the agent: those of this program's own user (root)
    // that run the very file installed as the agent's executable in its
    // bundle under the system extensions folder, whatever folders the system
    // put between.
    static ProductProcesses agent();

    bool empty() const { return processes_.empty(); }
    std::size_t size() const { return processes_.size(); }
    // Sends the signal to each process held; one that has ended meanwhile, or
    // that runs another executable file than when it was found, is passed over.
    void signal(int signalNumber) const;

  private:
    // Every other process whose executable's path `runs` accepts, and that
    // `accept` (when given) takes.
    static ProductProcesses matching(const std::function<bool(const std::string& path)>& runs,
                                     const std::function<bool(pid_t, const std::string& path)>& accept = {});

    // A process held, with the executable file it ran when it was found.
    struct Held {
        UniqueFd process;
        pid_t pid = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };

    std::vector<Held> processes_;
};

}  // namespace qm::uninstaller
