#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class QMPasswordDatabase;

// The operating-system version of the process information.
struct QMOperatingSystemVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
};

// One entry of the interface list, as getifaddrs gives it.
struct QMInterfaceAddress {
    std::string name;
    unsigned int flags = 0;
    std::optional<sockaddr_storage> address;
};

// Where OSHelper takes each fact about the computer from. Each operation is
// one raw system source; OSHelper does the choosing, cutting and formatting,
// so tests drive it with a fake source and never see this machine's names,
// interfaces or users.
class QMSystemInfoSource {
  public:
    virtual ~QMSystemInfoSource() = default;

    // The local host name of the system configuration, when the platform has one.
    virtual std::optional<std::string> localHostName() const = 0;
    // gethostname into a zeroed buffer of 1025 bytes: the text up to the
    // first zero byte, or none when the call fails.
    virtual std::optional<std::string> hostName() const = 0;
    // The host name of the process information.
    virtual std::string processHostName() const = 0;
    virtual QMOperatingSystemVersion operatingSystemVersion() const = 0;
    // The raw bytes of a system value named the sysctl way ("hw.model"), or
    // none when it cannot be read.
    virtual std::optional<std::string> sysctlValue(std::string_view name) const = 0;
    virtual std::uint64_t physicalMemory() const = 0;
    virtual std::int64_t processorCount() const = 0;
    // The machine field of uname as raw bytes, or none when uname fails.
    virtual std::optional<std::string> machine() const = 0;
    // The interface list, or none when it cannot be read.
    virtual std::optional<std::vector<QMInterfaceAddress>> interfaceAddresses() const = 0;
    // The user ids of the local identity authority's users, or none when the
    // query fails.
    virtual std::optional<std::vector<std::uint32_t>> localUserIds() const = 0;
    // The home folder of a user id from the password database.
    virtual std::optional<std::string> homeDirectory(std::uint32_t uid) const = 0;
};

// This machine: uname, gethostname, sysconf, /proc and /sys, getifaddrs and
// the given password database. It has no local host name of a system
// configuration, and its local users are the accounts in the regular user
// range (1000 to 59999).
std::shared_ptr<QMSystemInfoSource> makeHostSystemInfoSource(std::shared_ptr<QMPasswordDatabase> passwords);

}  // namespace qm
