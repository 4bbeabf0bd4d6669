#include "platform/root/SystemPath.h"

#include <mutex>

#include "platform/root/EnvironmentSetting.h"

namespace qm {
namespace {

std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& overrideRoot() {
    static std::string root;
    return root;
}

std::string normalisedRoot(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) root = "/";
    return root;
}

}  // namespace

std::string systemRoot() {
    {
        std::lock_guard lock(overrideMutex());
        if (!overrideRoot().empty()) return overrideRoot();
    }
    return normalisedRoot(environmentSetting("QUILLMARK_ROOT").value_or(""));
}

void setSystemRootOverride(std::string root) {
    std::lock_guard lock(overrideMutex());
    overrideRoot() = root.empty() ? std::string() : normalisedRoot(std::move(root));
}

std::string systemPath(std::string_view absolutePath) {
    std::string root = systemRoot();
    if (root == "/") return std::string(absolutePath);
    if (absolutePath.empty() || absolutePath.front() != '/') root.push_back('/');
    root.append(absolutePath);
    return root;
}

}  // namespace qm
