/*
 * Builds the run's shared storage on first request and fills it from the user defaults. After
 * that, setGroupKeyVerified writes straight through, while application settings stay in memory
 * until saveApplicationSettings is called.
 */
#include "app/SessionStorage.h"

namespace qm::app {
namespace {

constinit ProcessWide<SessionStorage> sharedStorage([]() -> std::shared_ptr<SessionStorage> {
    return std::make_shared<SessionStorage>(AppGlobalSettings::shared());
});

}  // namespace

// settings_ is declared first in the class, so it is set first; the other initialisers must read
// it and not the parameter, which has been moved from.
SessionStorage::SessionStorage(std::shared_ptr<AppGlobalSettings> settings)
    : settings_(std::move(settings)),
      applicationSettings_(ApplicationSettings{settings_->lastKnownUIAgentVersion().value_or(""),
                                               settings_->lastKnownUIAgentBuild().value_or("")}),
      groupKeyVerified_(settings_->groupKeyVerified().value_or(false)) {}

std::shared_ptr<SessionStorage> SessionStorage::shared() {
    return sharedStorage.get();
}

void SessionStorage::setGroupKeyVerified(bool value) {
    groupKeyVerified_.store(value);
    settings_->setGroupKeyVerified(groupKeyVerified_.load());
}

void SessionStorage::saveApplicationSettings() {
    // One copy, so the build and version written belong together even if setApplicationSettings
    // runs in between.
    const ApplicationSettings current = applicationSettings_;
    settings_->setLastKnownUIAgentBuild(current.lastKnownUIAgentBuild);
    settings_->setLastKnownUIAgentVersion(current.lastKnownUIAgentVersion);
}

ScopedSessionStorage::ScopedSessionStorage(std::shared_ptr<SessionStorage> storage)
    : ProcessWide<SessionStorage>::Scoped(sharedStorage, std::move(storage)) {}

}  // namespace qm::app
