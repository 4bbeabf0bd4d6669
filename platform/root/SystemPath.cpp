/*
 * Puts absolute system paths under a root taken from the installed settings or, failing that, from
 * QUILLMARK_ROOT, looked up at each call.
 */
#include "platform/root/SystemPath.h"

#include <utility>

#include "platform/root/EnvironmentSetting.h"

namespace qm {
namespace {

constinit ProcessWide<const SystemRootSettings> installedSettings(
    []() -> std::shared_ptr<const SystemRootSettings> {
        return std::make_shared<const SystemRootSettings>();
    });

// The last slash is kept: "/tmp/root///" becomes "/tmp/root", "///" becomes "/", and an empty root
// counts as "/".
std::string normalisedRoot(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) return "/";
    return root;
}

}  // namespace

std::shared_ptr<const SystemRootSettings> SystemRootSettings::current() {
    return installedSettings.get();
}

ScopedSystemRootSettings::ScopedSystemRootSettings(std::shared_ptr<const SystemRootSettings> settings)
    : Scoped(installedSettings, std::move(settings)) {}

std::string systemRoot() {
    if (const auto settings = SystemRootSettings::current();
        settings->fixedRoot && !settings->fixedRoot->empty())
        return normalisedRoot(*settings->fixedRoot);
    return normalisedRoot(environmentSetting("QUILLMARK_ROOT").value_or(""));
}

std::string systemPath(std::string_view absolutePath) {
    std::string root = systemRoot();
    // Under "/" the path comes back untouched, even a relative one; otherwise "etc/x" under
    // "/tmp/root" gains a slash and becomes "/tmp/root/etc/x".
    if (root == "/") return std::string(absolutePath);
    if (absolutePath.empty() || absolutePath.front() != '/') root.push_back('/');
    root.append(absolutePath);
    return root;
}

}  // namespace qm
