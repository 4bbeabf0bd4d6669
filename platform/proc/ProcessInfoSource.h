#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/ProcessIdentity.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// What the system tells about running processes, shaped like the platform's
// process-information calls: a listing that reports a count (negative when
// the system refuses), and per-process queries that answer nothing when the
// process is gone or the answer does not fit.
class ProcessInfoSource {
  public:
    // The buffer the platform's path and name queries fill, terminator included.
    static constexpr std::size_t bufferSize = 1024;

    // The region of a process's address space that maps its executable file.
    struct ExecutableRegion {
        std::string path;
        int64_t size = 0;
    };

    virtual ~ProcessInfoSource() = default;

    // Without a buffer, the number of processes; with one, fills at most
    // `capacity` pids and returns how many it filled. Negative on failure.
    virtual int listAllPids(pid_t* buffer, int capacity) const = 0;
    // The executable's path; none when it does not fit bufferSize.
    virtual std::optional<std::string> pidPath(pid_t pid) const = 0;
    // The short process name.
    virtual std::optional<std::string> name(pid_t pid) const = 0;
    virtual std::optional<uid_t> effectiveUid(pid_t pid) const = 0;
    virtual std::optional<ExecutableRegion> executableRegion(pid_t pid) const = 0;
    // The process's identity, its three parts read of one process; none when
    // no process has the pid, or when the source keeps no start times.
    virtual std::optional<ProcessIdentity> identity(pid_t pid) const;
};

// Reads /proc.
class ProcProcessInfoSource final : public ProcessInfoSource {
  public:
    int listAllPids(pid_t* buffer, int capacity) const override;
    std::optional<std::string> pidPath(pid_t pid) const override;
    std::optional<std::string> name(pid_t pid) const override;
    std::optional<uid_t> effectiveUid(pid_t pid) const override;
    std::optional<ExecutableRegion> executableRegion(pid_t pid) const override;
    std::optional<ProcessIdentity> identity(pid_t pid) const override;

    // The start time alone, for a caller that learnt the process's user from
    // the kernel otherwise and tells by its own means that the pid still
    // named that process once this was read; none when not read or 0.
    static std::optional<std::uint64_t> startTime(pid_t pid);
    // The parent's pid, as the kernel records it; none once the process is gone.
    static std::optional<pid_t> parentPid(pid_t pid);
    // The start time of a line of a process's stat file: its 22nd field.
    static std::optional<std::uint64_t> startTimeOfStatLine(std::string_view line);
    // A numeric field of a line of a process's stat file, counted from 1 as
    // the kernel counts them, after the name (the 2nd), which is in
    // parentheses and may hold anything, parentheses and spaces included.
    static std::optional<std::uint64_t> statFieldOfStatLine(std::string_view line, int field);
    // The path of a program run from an anonymous memory file, as the
    // kernel's link to it reads without the mark of a removed file; none for
    // any other link. Such a program keeps that name: one with no path would
    // be let through unjudged.
    static std::optional<std::string> memoryFilePathOfLink(std::string_view link);
};

// Every process `source` lists, none left out: processes that start between
// the count and the listing would otherwise push the last of the list (the
// highest pids) out of a buffer sized by the count.
std::vector<pid_t> allPids(const ProcessInfoSource& source);

// The process-wide source: /proc unless a test installed another.
std::shared_ptr<ProcessInfoSource> currentProcessInfoSource();

class ScopedProcessInfoSource : public ProcessWide<ProcessInfoSource>::Scoped {
  public:
    explicit ScopedProcessInfoSource(std::shared_ptr<ProcessInfoSource> source);
};

}  // namespace qm
