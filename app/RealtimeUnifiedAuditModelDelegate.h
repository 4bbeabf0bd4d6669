#pragma once

namespace qm::app {

// Starts and stops the agent's live audit feed for the realtime audit window.
// The application's link with the agent adopts it; the model holds it weakly.
class RealtimeUnifiedAuditModelDelegate {
  public:
    virtual ~RealtimeUnifiedAuditModelDelegate() = default;

    // False when the agent cannot be asked (no link).
    virtual bool startRealtimeUnifiedAudit() = 0;
    virtual void stopRealtimeUnifiedAudit() = 0;
};

}  // namespace qm::app
