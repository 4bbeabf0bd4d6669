#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/network-extension/NEFilterFlow.h"
#include "platform/network-extension/NEFilterNewFlowVerdict.h"
#include "platform/network-extension/NEFilterSettings.h"
#include "platform/root/NSError.h"

namespace qm {

class NEFilterDataProvider;

// Why the system stops a provider, with the facility's raw values.
enum class NEProviderStopReason : int {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
};

namespace ne {

// The system's side of a running filter: where a provider's own calls go.
class FilterHost {
  public:
    virtual ~FilterHost() = default;
    virtual void applySettings(std::optional<NEFilterSettings> settings,
                               std::function<void(const std::optional<NSError>&)> completionHandler) = 0;
    virtual void resumeFlow(const NEFilterFlow& flow, NEFilterNewFlowVerdict verdict) = 0;
};

class Facility;

}  // namespace ne

// The content filter a system extension provides. The system creates it,
// starts it once, asks it about every new flow (on any of its threads, several
// at once) and stops it once.
class NEFilterDataProvider : public std::enable_shared_from_this<NEFilterDataProvider> {
  public:
    using ErrorCompletion = std::function<void(const std::optional<NSError>& error)>;

    NEFilterDataProvider() = default;
    virtual ~NEFilterDataProvider() = default;
    NEFilterDataProvider(const NEFilterDataProvider&) = delete;
    NEFilterDataProvider& operator=(const NEFilterDataProvider&) = delete;

    // The filter calls the completion handler, from any thread, once it is
    // ready; an error fails the start.
    virtual void startFilterWithCompletionHandler(ErrorCompletion completionHandler) = 0;
    virtual void stopFilterWithReason(NEProviderStopReason reason,
                                      std::function<void()> completionHandler) = 0;
    // The first verdict of a flow, returned at once. A pause holds the flow
    // until resumeFlow gives its final verdict.
    virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) = 0;

    // Installs the filter settings (none removes them); the system answers
    // later, on a thread of its own.
    void applySettings(std::optional<NEFilterSettings> settings, ErrorCompletion completionHandler);
    // Gives a paused flow its final verdict; callable from any thread, even
    // before handleNewFlow has returned the pause.
    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, NEFilterNewFlowVerdict verdict);

  private:
    friend class ne::Facility;
    // Set by the system when it creates the provider, before any call.
    std::shared_ptr<ne::FilterHost> host_;
};

struct NEProvider {
    // Stands for the provider class that the extension's property list names.
    using FilterDataProviderFactory = std::function<std::shared_ptr<NEFilterDataProvider>()>;

    // Puts the process into system-extension mode: from now on the system
    // creates the content filter provider itself, when the filter starts.
    static void startSystemExtensionMode(FilterDataProviderFactory makeFilterDataProvider);
};

}  // namespace qm
