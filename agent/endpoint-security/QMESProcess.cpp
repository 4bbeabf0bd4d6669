/*
 * Serves the fields of one Endpoint Security process record as plain values, each read from the
 * record when a getter first needs it and kept from then on. A setter puts its value in the same
 * lazy slot, so later getters return that value while the record stays untouched. The record is
 * borrowed and must outlive any getter that may still have to read it. Exec arguments come from a
 * copy of the exec event instead, and the cdhash and the arguments each have a second reader that
 * uses a filled slot but never fills one.
 */
#include "agent/endpoint-security/QMESProcess.h"

#include <utility>

namespace qm {

QMESProcess::QMESProcess(const es_process_t* esProcess) : esProcess_(esProcess) {}

// The copy of the event is shallow: the target process and the argument strings stay in the
// message's memory, so the message must live for as long as this object may read from them.
QMESProcess::QMESProcess(const es_event_exec_t& esExecEvent)
    : esProcess_(esExecEvent.target), esExecEvent_(esExecEvent) {}

audit_token_t QMESProcess::auditToken() const {
    return auditToken_.get([this] { return esProcess_->audit_token; });
}
void QMESProcess::setAuditToken(audit_token_t value) {
    auditToken_.set(value);
}

audit_token_t QMESProcess::responsibleAuditToken() const {
    return responsibleAuditToken_.get([this] { return esProcess_->responsible_audit_token; });
}
void QMESProcess::setResponsibleAuditToken(audit_token_t value) {
    responsibleAuditToken_.set(value);
}

audit_token_t QMESProcess::parentAuditToken() const {
    return parentAuditToken_.get([this] { return esProcess_->parent_audit_token; });
}
void QMESProcess::setParentAuditToken(audit_token_t value) {
    parentAuditToken_.set(value);
}

int32_t QMESProcess::ppid() const {
    return ppid_.get([this] { return static_cast<int32_t>(esProcess_->ppid); });
}
void QMESProcess::setPpid(int32_t value) {
    ppid_.set(value);
}

int32_t QMESProcess::originalPpid() const {
    return originalPpid_.get([this] { return static_cast<int32_t>(esProcess_->original_ppid); });
}
void QMESProcess::setOriginalPpid(int32_t value) {
    originalPpid_.set(value);
}

int32_t QMESProcess::groupId() const {
    return groupId_.get([this] { return static_cast<int32_t>(esProcess_->group_id); });
}
void QMESProcess::setGroupId(int32_t value) {
    groupId_.set(value);
}

int32_t QMESProcess::sessionId() const {
    return sessionId_.get([this] { return static_cast<int32_t>(esProcess_->session_id); });
}
void QMESProcess::setSessionId(int32_t value) {
    sessionId_.set(value);
}

uint32_t QMESProcess::codesigningFlags() const {
    return codesigningFlags_.get([this] { return esProcess_->codesigning_flags; });
}
void QMESProcess::setCodesigningFlags(uint32_t value) {
    codesigningFlags_.set(value);
}

bool QMESProcess::isPlatformBinary() const {
    return isPlatformBinary_.get([this] { return esProcess_->is_platform_binary; });
}
void QMESProcess::setIsPlatformBinary(bool value) {
    isPlatformBinary_.set(value);
}

bool QMESProcess::isEsClient() const {
    return isEsClient_.get([this] { return esProcess_->is_es_client; });
}
void QMESProcess::setIsEsClient(bool value) {
    isEsClient_.set(value);
}

const std::vector<uint8_t>& QMESProcess::cdhash() const {
    return cdhash_.get([this] {
        // The length comes from the array's type, so a zero byte inside the hash does not cut it
        // short.
        return std::vector<uint8_t>(std::begin(esProcess_->cdhash), std::end(esProcess_->cdhash));
    });
}
void QMESProcess::setCdhash(std::vector<uint8_t> value) {
    cdhash_.set(std::move(value));
}

const std::string& QMESProcess::signingId() const {
    return signingId_.get([this] { return esText(esProcess_->signing_id); });
}
void QMESProcess::setSigningId(std::string value) {
    signingId_.set(std::move(value));
}

const std::string& QMESProcess::teamId() const {
    return teamId_.get([this] { return esText(esProcess_->team_id); });
}
void QMESProcess::setTeamId(std::string value) {
    teamId_.set(std::move(value));
}

// The file object is made once and shared, so later callers get the same one. Holding it does not
// keep the record behind it alive.
const std::shared_ptr<QMESFile>& QMESProcess::executable() const {
    return executable_.get([this] { return std::make_shared<QMESFile>(esProcess_->executable); });
}
void QMESProcess::setExecutable(std::shared_ptr<QMESFile> value) {
    executable_.set(std::move(value));
}

std::span<const uint8_t> QMESProcess::cdhashBytes() const {
    // The span borrows from the slot's vector or from the record. It must not be used after
    // setCdhash() replaces that vector or after the record is gone.
    if (const auto* read = cdhash_.ifReady()) return *read;
    return esProcess_->cdhash;
}

namespace {

// Without an exec event the result is empty. The count is only an upper bound for the list: three
// arguments of which one has no data give two strings, so a position here may differ from the
// index in the event. An argument that has data but no characters stays as an empty string.
std::vector<std::string> argsOf(const std::optional<es_event_exec_t>& exec) {
    std::vector<std::string> args;
    if (!exec) return args;
    const uint32_t count = es_exec_arg_count(&*exec);
    args.reserve(count);
    for (uint32_t index = 0; index < count; ++index) {
        const es_string_token_t arg = es_exec_arg(&*exec, index);
        if (arg.data) args.emplace_back(arg.data);
    }
    return args;
}

}  // namespace

const std::vector<std::string>& QMESProcess::args() const {
    return args_.get([this] { return argsOf(esExecEvent_); });
}

std::vector<std::string> QMESProcess::argsCopy() const {
    // Arguments already read or set win over the event's. Otherwise the slot stays empty, and a
    // later args() builds its own list.
    if (const auto* read = args_.ifReady()) return *read;
    return argsOf(esExecEvent_);
}
void QMESProcess::setArgs(std::vector<std::string> value) {
    args_.set(std::move(value));
}

}  // namespace qm
