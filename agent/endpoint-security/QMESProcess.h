#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/endpoint-security/QMESFile.h"
#include "agent/endpoint-security/QMESLazy.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"

namespace qm {

// A process as a message names it, read out of the facility's process record
// on first use. Like QMESFile it does not own the record.
class QMESProcess {
  public:
    explicit QMESProcess(const es_process_t* esProcess);
    // The new image of an exec: keeps a copy of the event (for its arguments)
    // and reads the event's target process.
    explicit QMESProcess(const es_event_exec_t& esExecEvent);

    QMESProcess(const QMESProcess&) = delete;
    QMESProcess& operator=(const QMESProcess&) = delete;

    audit_token_t auditToken() const;
    void setAuditToken(audit_token_t value);
    audit_token_t responsibleAuditToken() const;
    void setResponsibleAuditToken(audit_token_t value);
    audit_token_t parentAuditToken() const;
    void setParentAuditToken(audit_token_t value);
    int32_t ppid() const;
    void setPpid(int32_t value);
    int32_t originalPpid() const;
    void setOriginalPpid(int32_t value);
    int32_t groupId() const;
    void setGroupId(int32_t value);
    int32_t sessionId() const;
    void setSessionId(int32_t value);
    uint32_t codesigningFlags() const;
    void setCodesigningFlags(uint32_t value);
    bool isPlatformBinary() const;
    void setIsPlatformBinary(bool value);
    bool isEsClient() const;
    void setIsEsClient(bool value);
    // Always 20 bytes.
    const std::vector<uint8_t>& cdhash() const;
    // The same bytes where they lie: the record's, or those set. Reads
    // nothing into this process, so a caller that only looks at them copies
    // none.
    std::span<const uint8_t> cdhashBytes() const;
    void setCdhash(std::vector<uint8_t> value);
    const std::string& signingId() const;
    void setSigningId(std::string value);
    const std::string& teamId() const;
    void setTeamId(std::string value);
    const std::shared_ptr<QMESFile>& executable() const;
    void setExecutable(std::shared_ptr<QMESFile> value);
    // The exec's arguments (an argument without data is left out); empty for
    // a process not built from an exec event.
    const std::vector<std::string>& args() const;
    void setArgs(std::vector<std::string> value);
    // A copy of the arguments for a record that keeps them: made straight
    // from the exec event when nothing read them here yet, so that they are
    // built once, where they are kept.
    std::vector<std::string> argsCopy() const;

    const es_process_t* esProcess() const { return esProcess_; }
    const std::optional<es_event_exec_t>& esExecEvent() const { return esExecEvent_; }

  private:
    QMESLazy<audit_token_t> auditToken_;
    QMESLazy<audit_token_t> responsibleAuditToken_;
    QMESLazy<audit_token_t> parentAuditToken_;
    QMESLazy<int32_t> ppid_;
    QMESLazy<int32_t> originalPpid_;
    QMESLazy<int32_t> groupId_;
    QMESLazy<int32_t> sessionId_;
    QMESLazy<uint32_t> codesigningFlags_;
    QMESLazy<bool> isPlatformBinary_;
    QMESLazy<bool> isEsClient_;
    QMESLazy<std::vector<uint8_t>> cdhash_;
    QMESLazy<std::string> signingId_;
    QMESLazy<std::string> teamId_;
    QMESLazy<std::shared_ptr<QMESFile>> executable_;
    QMESLazy<std::vector<std::string>> args_;
    const es_process_t* const esProcess_;
    const std::optional<es_event_exec_t> esExecEvent_;
};

}  // namespace qm
