#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "platform/root/ProcessWide.h"

namespace qm {

// The two calls that change a system file edited in place. Only a test
// replaces them, to fail a write halfway and see that the old text survives.
class ConfigFileWrites {
  public:
    virtual ~ConfigFileWrites() = default;
    virtual ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset);
    virtual int ftruncate(int fd, off_t length);

    static std::shared_ptr<ConfigFileWrites> current();
};

// Test seam: installs the writes for the lifetime of the object.
class ScopedConfigFileWrites : public ProcessWide<ConfigFileWrites>::Scoped {
  public:
    explicit ScopedConfigFileWrites(std::shared_ptr<ConfigFileWrites> writes);
};

}  // namespace qm
