#include "shared/elevation/ConfigFileWrites.h"

#include <unistd.h>

namespace qm {

namespace {

constinit ProcessWide<ConfigFileWrites> installedWrites([]() {
    return std::make_shared<ConfigFileWrites>();
});

}  // namespace

ssize_t ConfigFileWrites::pwrite(int fd, const void* bytes, std::size_t count, off_t offset) {
    return ::pwrite(fd, bytes, count, offset);
}

int ConfigFileWrites::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}

std::shared_ptr<ConfigFileWrites> ConfigFileWrites::current() {
    return installedWrites.get();
}

ScopedConfigFileWrites::ScopedConfigFileWrites(std::shared_ptr<ConfigFileWrites> writes)
    : Scoped(installedWrites, std::move(writes)) {}

}  // namespace qm
