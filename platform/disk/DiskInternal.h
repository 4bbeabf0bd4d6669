#pragma once

// The facility's handles, shared by the API and its backend only.

#include <memory>
#include <string>

#include "platform/disk/DiskArbitration.h"
#include "platform/disk/DiskFacility.h"

namespace qm {

// A disk as seen at the moment it was handed out.
class DADisk {
  public:
    std::string volumePath;
    DiskDescription description;
    std::vector<DiskDictionary> registry;
    bool failsDescription = false;
};

class DASession {
  public:
    explicit DASession(std::shared_ptr<DiskFacility> facility) : facility(std::move(facility)) {}
    ~DASession() { facility->removeAll(*this); }
    DASession(const DASession&) = delete;
    DASession& operator=(const DASession&) = delete;

    const std::shared_ptr<DiskFacility> facility;
};

class IORegistryEntry {
  public:
    explicit IORegistryEntry(std::vector<DiskDictionary> chain) : chain(std::move(chain)) {}
    // This entry's properties first, then its parents'.
    const std::vector<DiskDictionary> chain;
};

}  // namespace qm
