#include "platform/root/EnvironmentSetting.h"

#include <sys/auxv.h>

#include <atomic>
#include <cstdlib>

namespace qm {
namespace {

constexpr int KernelAnswer = -1;

// KernelAnswer, or what a test made the process count as (0 or 1). Read on
// every system path, so an atomic rather than a lock.
std::atomic<int> gainedOverride{KernelAnswer};

bool gainedPrivilegesAtStart() {
    const int forced = gainedOverride.load();
    if (forced != KernelAnswer) return forced != 0;
    // Fixed when the process starts; a later change of user ids by the
    // program itself does not make its own environment less trustworthy.
    static const bool secure = getauxval(AT_SECURE) != 0;
    return secure;
}

}  // namespace

std::optional<std::string> environmentSetting(const char* name) {
    if (gainedPrivilegesAtStart()) return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::filesystem::path temporaryDirectory() {
    if (auto setting = environmentSetting("TMPDIR"); setting && !setting->empty()) return *setting;
    return "/tmp";
}

ScopedGainedPrivileges::ScopedGainedPrivileges(bool gained)
    : previous_(gainedOverride.exchange(gained ? 1 : 0)) {}

ScopedGainedPrivileges::~ScopedGainedPrivileges() {
    gainedOverride.store(previous_);
}

}  // namespace qm
