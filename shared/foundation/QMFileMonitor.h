#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/root/UniqueFd.h"

namespace qm {

// Waits, with a time-out, until a file appears. The parent folder is watched
// for changes to its entries; each change checks whether the awaited file
// exists. One monitor serves one wait at a time.
class QMFileMonitor {
  public:
    // Time-outs are measured on the clock (the process-wide one by default).
    explicit QMFileMonitor(std::shared_ptr<Clock> clock = currentClock());
    ~QMFileMonitor();
    QMFileMonitor(const QMFileMonitor&) = delete;
    QMFileMonitor& operator=(const QMFileMonitor&) = delete;

    // Blocks until a change in the parent folder finds the file, or the
    // time-out (seconds) passes; then true when the file exists. A file that
    // is already there is noticed at the next change or at the time-out.
    // False at once when the parent folder cannot be watched.
    bool waitFileCreation(const std::string& filePath, double timeout);

    // The handler of the folder's change events.
    void checkFileCreated();

    // Ends the watch and clears the state.
    void stopMonitoring();

  private:
    class Semaphore;
    class FolderWatch;

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Semaphore> semaphore_;
    // The watch descriptor of the parent folder, -1 when none is open.
    UniqueFd fileDescriptor_;
    std::unique_ptr<FolderWatch> dispatchSource_;
    std::optional<std::string> filePath_;
};

}  // namespace qm
