/*
 * Forwards a provider's settings and resumes to its host, and hands the extension's provider
 * factory to the current facility.
 */
#include "platform/network-extension/NEFilterDataProvider.h"

#include "platform/network-extension/NEFacility.h"

namespace qm {

const char* verdictName(NEFilterNewFlowVerdict verdict) {
    switch (verdict.kind()) {
        case NEFilterNewFlowVerdict::Kind::allow:
            return "allow";
        case NEFilterNewFlowVerdict::Kind::drop:
            return "drop";
        case NEFilterNewFlowVerdict::Kind::pause:
            return "pause";
    }
    // Reached only by a kind outside the three enumerators; with no default case, compilers can
    // warn when a new one is added.
    return "unknown";
}

void NEFilterDataProvider::applySettings(std::optional<NEFilterSettings> settings,
                                         ErrorCompletion completionHandler) {
    if (host_) host_->applySettings(std::move(settings), std::move(completionHandler));
}

void NEFilterDataProvider::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                      NEFilterNewFlowVerdict verdict) {
    // Without a host or a flow, nothing is forwarded.
    if (host_ && flow) host_->resumeFlow(*flow, verdict);
}

void NEProvider::startSystemExtensionMode(FilterDataProviderFactory makeFilterDataProvider) {
    const auto facility = ne::Facility::current();
    // Registration comes first, because a facility without a registered provider refuses to start.
    facility->registerFilterDataProvider(std::move(makeFilterDataProvider));
    facility->followFilterConfiguration();
}

}  // namespace qm
