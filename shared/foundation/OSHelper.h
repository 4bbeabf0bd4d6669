#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/root/ProcessWide.h"
#include "shared/foundation/ArchType.h"

namespace qm {

class QMSystemInfoSource;

// Facts about the computer for the server, the registration and support
// archives. Every operation answers: a source that fails gives an empty text,
// an empty list or the next source in line.
class OSHelper {
  public:
    OSHelper() = delete;

    // The machine's architecture, worked out once per process.
    static ArchType computerArchType();
    static std::string getComputerHostname();
    // "macOS " + major.minor.patch + " (" + build + ")".
    static std::string getOSVersion();
    static std::string getOSBuildVersion();
    static std::string getCPUName();
    // Whole gibibytes, rounded down, then " GB".
    static std::string getRam();
    static std::int64_t getProcessorCount();
    static std::string getArchitecture();
    static std::string getModelIdentifier();
    // The IPv4 addresses of the running interfaces other than the loopback,
    // in the interface list's order.
    static std::vector<std::string> getIPAddresses();
    static std::vector<std::string> getUsersHomeDirs();
    static std::vector<std::string> getDownloadsFoldersForUsers();
    static std::vector<std::string> getDesktopFoldersForUsers();

    // The source in force: this machine unless a test installed another.
    static std::shared_ptr<QMSystemInfoSource> source();
};

// Test seam: installs a source for the lifetime of the object, then restores
// the previous one. What is worked out once is worked out again for each
// source.
class ScopedSystemInfoSource : public ProcessWide<QMSystemInfoSource>::Scoped {
  public:
    explicit ScopedSystemInfoSource(std::shared_ptr<QMSystemInfoSource> source);
};

}  // namespace qm
