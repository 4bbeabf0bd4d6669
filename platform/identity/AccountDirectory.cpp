#include "platform/identity/AccountDirectory.h"

#include <filesystem>

#include "platform/identity/FileAccountDirectory.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/identity/SystemAccountDirectory.h"
#include "platform/root/SystemPath.h"

namespace qm {

namespace {

// Holds only what a test installs: the default is chosen at every read, so a
// directory of the computer is never handed out under another root.
constinit ProcessWide<AccountDirectory> installedDirectory([]() -> std::shared_ptr<AccountDirectory> {
    return nullptr;
});

}  // namespace

std::shared_ptr<AccountDirectory> accountDirectory() {
    if (auto installed = installedDirectory.get()) return installed;
    if (systemRoot() == "/") {
        static const auto system = std::make_shared<SystemAccountDirectory>();
        return system;
    }
    // A root that carries its own password file is a computer of its own,
    // whose accounts every program run under it shares; a bare one keeps
    // accounts in memory, for this process alone.
    if (std::filesystem::exists(systemPath("/etc/passwd"))) {
        static const auto files = std::make_shared<FileAccountDirectory>();
        return files;
    }
    static const auto demo = std::make_shared<InMemoryAccountDirectory>();
    return demo;
}

ScopedAccountDirectory::ScopedAccountDirectory(std::shared_ptr<AccountDirectory> directory)
    : Scoped(installedDirectory, std::move(directory)) {}

}  // namespace qm
