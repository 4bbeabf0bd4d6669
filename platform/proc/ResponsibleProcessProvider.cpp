/*
 * Keeps one process-wide slot for the provider that names the process responsible for a pid, by
 * default the pid itself. The accessor and the scoped override use that same slot, so both work on
 * one shared provider.
 */
#include "platform/proc/ResponsibleProcessProvider.h"

namespace qm {

namespace {

ProcessWide<ResponsibleProcessProvider>& responsibleProcessProviderSlot() {
    static ProcessWide<ResponsibleProcessProvider> instance(
        []() -> std::shared_ptr<ResponsibleProcessProvider> {
            return std::make_shared<SelfResponsibleProcessProvider>();
        });
    return instance;
}

}  // namespace

std::shared_ptr<ResponsibleProcessProvider> currentResponsibleProcessProvider() {
    return responsibleProcessProviderSlot().get();
}

ScopedResponsibleProcessProvider::ScopedResponsibleProcessProvider(
    std::shared_ptr<ResponsibleProcessProvider> provider)
    : ProcessWide<ResponsibleProcessProvider>::Scoped(responsibleProcessProviderSlot(), std::move(provider)) {
}

}  // namespace qm
