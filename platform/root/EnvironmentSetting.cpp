/*
 * Every lookup asks one process-wide privilege record before it reaches getenv, and the temporary
 * folder goes through the same lookup, so it is refused in the same cases.
 */
#include "platform/root/EnvironmentSetting.h"

#include <sys/auxv.h>

#include <cstdlib>

namespace qm {
namespace {

constinit ProcessWide<const StartPrivileges> installedPrivileges(
    []() -> std::shared_ptr<const StartPrivileges> {
        // getauxval gives 0 for an entry the kernel did not supply, which counts as not gained.
        return std::make_shared<const StartPrivileges>(StartPrivileges{getauxval(AT_SECURE) != 0});
    });

}  // namespace

std::shared_ptr<const StartPrivileges> StartPrivileges::current() {
    return installedPrivileges.get();
}

ScopedStartPrivileges::ScopedStartPrivileges(std::shared_ptr<const StartPrivileges> privileges)
    : Scoped(installedPrivileges, std::move(privileges)) {}

std::optional<std::string> environmentSetting(const char* name) {
    if (StartPrivileges::current()->gained) return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, since a later setenv or putenv may change the storage getenv points to.
    return std::string(value);
}

std::filesystem::path temporaryDirectory() {
    // An empty TMPDIR would make an empty path, and names joined to it would land in the current
    // folder.
    if (auto setting = environmentSetting("TMPDIR"); setting && !setting->empty()) return *setting;
    return "/tmp";
}

}  // namespace qm
