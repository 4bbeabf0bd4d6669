#include "platform/identity/AccountDirectory.h"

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
    static const auto demo = std::make_shared<InMemoryAccountDirectory>();
    return demo;
}

ScopedAccountDirectory::ScopedAccountDirectory(std::shared_ptr<AccountDirectory> directory)
    : Scoped(installedDirectory, std::move(directory)) {}

}  // namespace qm
