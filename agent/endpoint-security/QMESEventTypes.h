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

// The agent reads the case column of the kind table (QMESEventKinds.h)
// through these row macros: passed to QM_ES_EVENT_KINDS, each calls a hook
// that its user defines around the expansion, and nothing for other rows.
//   QM_ES_NOTIFY_CASE_ROW   QM_ES_ON_NOTIFY(c) for every NOTIFY case, in code order
//   QM_ES_AUTH_CASE_ROW     QM_ES_ON_AUTH(c, position) for every AUTH case
//   QM_ES_MESSAGE_ROW       QM_ES_ON_MESSAGE(c, class, access, source, destination)
//                           for every NOTIFY case that has a message
#define QM_ES_NOTIFY_CASE_ROW(code, NAME, constant, pair, kase) QM_ES_NOTIFY_CASE_##kase
#define QM_ES_NOTIFY_CASE__
#define QM_ES_NOTIFY_CASE_notify(c) QM_ES_ON_NOTIFY(c)
#define QM_ES_NOTIFY_CASE_message(c, ...) QM_ES_ON_NOTIFY(c)
#define QM_ES_NOTIFY_CASE_messageAndAuth(c, ...) QM_ES_ON_NOTIFY(c)
#define QM_ES_NOTIFY_CASE_auth(c, position)

#define QM_ES_AUTH_CASE_ROW(code, NAME, constant, pair, kase) QM_ES_AUTH_CASE_##kase
#define QM_ES_AUTH_CASE__
#define QM_ES_AUTH_CASE_notify(c)
#define QM_ES_AUTH_CASE_message(c, ...)
#define QM_ES_AUTH_CASE_messageAndAuth(c, position, ...) QM_ES_ON_AUTH(c, position)
#define QM_ES_AUTH_CASE_auth(c, position) QM_ES_ON_AUTH(c, position)

#define QM_ES_MESSAGE_ROW(code, NAME, constant, pair, kase) QM_ES_MESSAGE_CASE_##kase
#define QM_ES_MESSAGE_CASE__
#define QM_ES_MESSAGE_CASE_notify(c)
#define QM_ES_MESSAGE_CASE_auth(c, position)
#define QM_ES_MESSAGE_CASE_message(c, message, access, source, destination) \
    QM_ES_ON_MESSAGE(c, message, access, source, destination)
#define QM_ES_MESSAGE_CASE_messageAndAuth(c, position, message, access, source, destination) \
    QM_ES_ON_MESSAGE(c, message, access, source, destination)

// Declared in code order.
enum class QMESNotifyEventType : uint8_t {
#define QM_ES_ON_NOTIFY(c) c,
    QM_ES_EVENT_KINDS(QM_ES_NOTIFY_CASE_ROW)
#undef QM_ES_ON_NOTIFY
};

// Declared in the published order, which the table's positions give.
enum class QMESAuthEventType : uint8_t {
#define QM_ES_ON_AUTH(c, position) c = position,
    QM_ES_EVENT_KINDS(QM_ES_AUTH_CASE_ROW)
#undef QM_ES_ON_AUTH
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
