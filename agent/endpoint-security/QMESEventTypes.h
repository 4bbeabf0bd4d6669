#pragma once

// The event kinds the Endpoint Security layer names, their fixed pairing with
// the facility's es_event_type_t codes, and the small enumerations of muting
// and of file-system access.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/endpoint-security/QMESEventType.h"
#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

// A case whose facility event does not exist.
inline constexpr int64_t kNoESEventType = -1;

// clang-format off
// X(case, es_event_type_t code) for every NOTIFY kind, in declaration order.
#define QM_ES_NOTIFY_EVENT_TYPES(X) \
    X(exec, 9) X(open, 10) X(fork, 11) X(close, 12) X(create, 13) X(exchangedata, 14) X(exit, 15) \
    X(getTask, 16) X(kextload, 17) X(kextunload, 18) X(link, 19) X(mmap, 20) X(mprotect, 21) X(mount, 22) \
    X(unmount, 23) X(iokitOpen, 24) X(rename, 25) X(setAttrList, 26) X(setExtAttr, 27) X(setFlags, 28) \
    X(setMode, 29) X(setOwner, 30) X(signal, 31) X(unlink, 32) X(write, 33) X(fileProviderMaterialize, 35) \
    X(fileProviderUpdate, 37) X(readlink, 39) X(truncate, 41) X(lookup, 43) X(chdir, 51) X(getAttrList, 53) \
    X(stat, 54) X(access, 55) X(chroot, 57) X(utimes, 59) X(clone, 61) X(fcntl, 62) X(getExtAttr, 64) \
    X(listExtAttr, 66) X(readdir, 68) X(deleteExtAttr, 70) X(fsGetPath, 72) X(dup, 73) X(setTime, 75) \
    X(uipcBind, 76) X(uipcConnect, 78) X(setAcl, 82) X(ptyGrant, 83) X(ptyClose, 84) X(procCheck, 86) \
    X(searchfs, 89) X(procSuspendResume, 93) X(csInvalidated, 94) X(getTaskName, 95) X(trace, 96) \
    X(remoteThreadCreate, 97) X(remount, 99) X(getTaskRead, 101) X(getTaskInspect, 102) X(setuid, 103) \
    X(setgid, 104) X(seteuid, 105) X(setegid, 106) X(setreuid, 107) X(setregid, 108) X(copyfile, 110) \
    X(authentication, 111) X(xpMalwareDetected, 112) X(xpMalwareRemediated, 113) X(lwSessionLogin, 114) \
    X(lwSessionLogout, 115) X(lwSessionLock, 116) X(lwSessionUnlock, 117) X(screensharingAttach, 118) \
    X(screensharingDetach, 119) X(opensshLogin, 120) X(opensshLogout, 121) X(loginLogin, 122) \
    X(loginLogout, 123) X(btmLaunchItemAdd, 124) X(btmLaunchItemRemove, 125) X(profileAdd, 126) \
    X(profileRemove, 127) X(su, 128) X(authorizationPetition, 129) X(authorizationJudgement, 130) \
    X(sudo, 131) X(odGroupAdd, 132) X(odGroupRemove, 133) X(odGroupSet, 134) X(odModifyPassword, 135) \
    X(odDisableUser, 136) X(odEnableUser, 137) X(odAttributeValueAdd, 138) X(odAttributeValueRemove, 139) \
    X(odAttributeSet, 140) X(odCreateUser, 141) X(odCreateGroup, 142) X(odDeleteUser, 143) \
    X(odDeleteGroup, 144) X(xpcConnect, 145)

// X(case, es_event_type_t code) for every AUTH kind, in declaration order.
#define QM_ES_AUTH_EVENT_TYPES(X) \
    X(exec, 0) X(open, 1) X(kextload, 2) X(mmap, 3) X(mprotect, 4) X(mount, 5) X(rename, 6) X(signal, 7) \
    X(unlink, 8) X(fileProviderMaterialize, 34) X(fileProviderUpdate, 36) X(readlink, 38) X(truncate, 40) \
    X(link, 42) X(create, 44) X(setAttrList, 45) X(setExtAttr, 46) X(setFlags, 47) X(setMode, 48) \
    X(setOwner, 49) X(lookup, kNoESEventType) X(chdir, 50) X(getAttrList, 52) X(chroot, 56) X(utimes, 58) \
    X(clone, 60) X(fcntl, 90) X(getExtAttr, 63) X(listExtAttr, 65) X(readdir, 67) X(deleteExtAttr, 69) \
    X(fsGetPath, 71) X(setTime, 74) X(uipcBind, 77) X(uipcConnect, 79) X(exchangedata, 80) X(setAcl, 81) \
    X(procCheck, 85) X(searchfs, 88) X(procSuspendResume, 92) X(getTask, 87) X(remount, 98) \
    X(getTaskRead, 100) X(copyfile, 109)
// clang-format on

enum class QMESNotifyEventType : uint8_t {
#define QM_ES_CASE(name, code) name,
    QM_ES_NOTIFY_EVENT_TYPES(QM_ES_CASE)
#undef QM_ES_CASE
};

enum class QMESAuthEventType : uint8_t {
#define QM_ES_CASE(name, code) name,
    QM_ES_AUTH_EVENT_TYPES(QM_ES_CASE)
#undef QM_ES_CASE
};

// Either kind of event kind (the lists that mute a process take both).
using QMESEventType = std::variant<QMESNotifyEventType, QMESAuthEventType>;

// The case's name as declared ("fork", "setAttrList").
std::string_view name(QMESNotifyEventType type);
std::string_view name(QMESAuthEventType type);

// The pairings, in both directions; a kind without a facility event (the AUTH
// `lookup`) and a code without a kind give none.
std::optional<es_event_type_t> esType(QMESNotifyEventType type);
std::optional<es_event_type_t> esType(QMESAuthEventType type);
std::optional<QMESNotifyEventType> notifyEventType(es_event_type_t type);
std::optional<QMESAuthEventType> authEventType(es_event_type_t type);

// The NOTIFY kind of the same name: every AUTH kind has one, and the message
// classes read both from the same record.
QMESNotifyEventType notifyKindOf(QMESAuthEventType type);
inline QMESNotifyEventType notifyKindOf(QMESNotifyEventType type) {
    return type;
}

// Facility codes of a mixed list: first the NOTIFY kinds in list order, then
// the AUTH kinds in list order; kinds without a code are left out.
std::vector<es_event_type_t> esEventTypes(const std::vector<QMESEventType>& types);

// The facility's name of an event code without its ES_EVENT_TYPE_ prefix
// ("AUTH_EXEC" … "NOTIFY_XPC_CONNECT", "LAST"), or
// "Failed to get name for event: <code>" for a code outside the table.
std::string eventTypeName(es_event_type_t type);

// The position is the facility's es_mute_path_type_t value.
enum class QMESMutePathType : uint8_t { prefix, literal, targetPrefix, targetLiteral };

// The position is the facility's es_mute_inversion_type_t value.
enum class QMESMutEnversionType : uint8_t { process, path, targetPath, last };

// `delete` is spelled `delete_` here; its text and JSON forms are "delete".
enum class QMESFilesystemAccessType : uint8_t { read, write, move, delete_ };

std::string_view name(QMESFilesystemAccessType type);

// The keyed form: {"read": {}}. Decoding an object that holds any other
// number of keys fails with "Invalid number of keys found, expected one.".
void to_json(nlohmann::json& json, const QMESFilesystemAccessType& type);

template <>
struct JSONDecode<QMESFilesystemAccessType> {
    static QMESFilesystemAccessType decode(const QMJSONValue& value);
};

namespace detail {
// The case name of a keyed enumeration value ({"name": {}}), checked to be
// the one key of an object whose value is an object.
std::string keyedCaseName(const QMJSONValue& value);
}  // namespace detail

}  // namespace qm
