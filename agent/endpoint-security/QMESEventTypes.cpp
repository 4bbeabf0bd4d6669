#include "agent/endpoint-security/QMESEventTypes.h"

#include <nlohmann/json.hpp>

#include <array>

#include "shared/foundation/QMESEventNames.h"

namespace qm {
namespace {

// Codes 0 to 145 cover every event the facility knows; LAST is 146.
constexpr size_t kCodeSpace = ES_EVENT_TYPE_LAST;
constexpr uint8_t kNoCase = 0xff;

struct NotifyCase {
    std::string_view name;
    int64_t code;
};

constexpr NotifyCase kNotifyCases[] = {
#define QM_ES_CASE(name, code) {#name, code},
    QM_ES_NOTIFY_EVENT_TYPES(QM_ES_CASE)
#undef QM_ES_CASE
};

constexpr NotifyCase kAuthCases[] = {
#define QM_ES_CASE(name, code) {#name, code},
    QM_ES_AUTH_EVENT_TYPES(QM_ES_CASE)
#undef QM_ES_CASE
};

constexpr QMESNotifyEventType kNotifyKindOfAuth[] = {
#define QM_ES_CASE(name, code) QMESNotifyEventType::name,
    QM_ES_AUTH_EVENT_TYPES(QM_ES_CASE)
#undef QM_ES_CASE
};

// The code → case dictionaries, built once and only read afterwards.
struct Dictionaries {
    std::array<uint8_t, kCodeSpace> notifyByCode;
    std::array<uint8_t, kCodeSpace> authByCode;

    Dictionaries() {
        notifyByCode.fill(kNoCase);
        authByCode.fill(kNoCase);
        for (size_t i = 0; i < std::size(kNotifyCases); ++i)
            notifyByCode[static_cast<size_t>(kNotifyCases[i].code)] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < std::size(kAuthCases); ++i)
            if (kAuthCases[i].code != kNoESEventType)
                authByCode[static_cast<size_t>(kAuthCases[i].code)] = static_cast<uint8_t>(i);
    }

    static const Dictionaries& shared() {
        static const Dictionaries dictionaries;
        return dictionaries;
    }
};

std::optional<es_event_type_t> codeOf(const NotifyCase& entry) {
    if (entry.code == kNoESEventType) return std::nullopt;
    return static_cast<es_event_type_t>(entry.code);
}

// Names of the codes the shared name table leaves out (the NOTIFY kinds
// after NOTIFY_COPYFILE), in the facility's naming style.
constexpr std::string_view kLaterNames[] = {
    "NOTIFY_AUTHENTICATION",
    "NOTIFY_XP_MALWARE_DETECTED",
    "NOTIFY_XP_MALWARE_REMEDIATED",
    "NOTIFY_LW_SESSION_LOGIN",
    "NOTIFY_LW_SESSION_LOGOUT",
    "NOTIFY_LW_SESSION_LOCK",
    "NOTIFY_LW_SESSION_UNLOCK",
    "NOTIFY_SCREENSHARING_ATTACH",
    "NOTIFY_SCREENSHARING_DETACH",
    "NOTIFY_OPENSSH_LOGIN",
    "NOTIFY_OPENSSH_LOGOUT",
    "NOTIFY_LOGIN_LOGIN",
    "NOTIFY_LOGIN_LOGOUT",
    "NOTIFY_BTM_LAUNCH_ITEM_ADD",
    "NOTIFY_BTM_LAUNCH_ITEM_REMOVE",
    "NOTIFY_PROFILE_ADD",
    "NOTIFY_PROFILE_REMOVE",
    "NOTIFY_SU",
    "NOTIFY_AUTHORIZATION_PETITION",
    "NOTIFY_AUTHORIZATION_JUDGEMENT",
    "NOTIFY_SUDO",
    "NOTIFY_OD_GROUP_ADD",
    "NOTIFY_OD_GROUP_REMOVE",
    "NOTIFY_OD_GROUP_SET",
    "NOTIFY_OD_MODIFY_PASSWORD",
    "NOTIFY_OD_DISABLE_USER",
    "NOTIFY_OD_ENABLE_USER",
    "NOTIFY_OD_ATTRIBUTE_VALUE_ADD",
    "NOTIFY_OD_ATTRIBUTE_VALUE_REMOVE",
    "NOTIFY_OD_ATTRIBUTE_SET",
    "NOTIFY_OD_CREATE_USER",
    "NOTIFY_OD_CREATE_GROUP",
    "NOTIFY_OD_DELETE_USER",
    "NOTIFY_OD_DELETE_GROUP",
    "NOTIFY_XPC_CONNECT",
};
constexpr uint32_t kFirstLaterCode = 111;
static_assert(std::size(kLaterNames) == ES_EVENT_TYPE_LAST - kFirstLaterCode);

}  // namespace

std::string_view name(QMESNotifyEventType type) {
    return kNotifyCases[static_cast<size_t>(type)].name;
}

std::string_view name(QMESAuthEventType type) {
    return kAuthCases[static_cast<size_t>(type)].name;
}

std::optional<es_event_type_t> esType(QMESNotifyEventType type) {
    return codeOf(kNotifyCases[static_cast<size_t>(type)]);
}

std::optional<es_event_type_t> esType(QMESAuthEventType type) {
    return codeOf(kAuthCases[static_cast<size_t>(type)]);
}

std::optional<QMESNotifyEventType> notifyEventType(es_event_type_t type) {
    const auto code = static_cast<uint32_t>(type);
    if (code >= kCodeSpace) return std::nullopt;
    const uint8_t position = Dictionaries::shared().notifyByCode[code];
    if (position == kNoCase) return std::nullopt;
    return static_cast<QMESNotifyEventType>(position);
}

std::optional<QMESAuthEventType> authEventType(es_event_type_t type) {
    const auto code = static_cast<uint32_t>(type);
    if (code >= kCodeSpace) return std::nullopt;
    const uint8_t position = Dictionaries::shared().authByCode[code];
    if (position == kNoCase) return std::nullopt;
    return static_cast<QMESAuthEventType>(position);
}

QMESNotifyEventType notifyKindOf(QMESAuthEventType type) {
    return kNotifyKindOfAuth[static_cast<size_t>(type)];
}

std::vector<es_event_type_t> esEventTypes(const std::vector<QMESEventType>& types) {
    std::vector<es_event_type_t> codes;
    codes.reserve(types.size());
    for (const auto& type : types)
        if (const auto* notify = std::get_if<QMESNotifyEventType>(&type))
            if (auto code = esType(*notify)) codes.push_back(*code);
    for (const auto& type : types)
        if (const auto* auth = std::get_if<QMESAuthEventType>(&type))
            if (auto code = esType(*auth)) codes.push_back(*code);
    return codes;
}

std::string eventTypeName(es_event_type_t type) {
    const auto code = static_cast<uint32_t>(type);
    if (code >= kFirstLaterCode && code < ES_EVENT_TYPE_LAST)
        return std::string(kLaterNames[code - kFirstLaterCode]);
    return name(type);
}

std::string_view name(QMESFilesystemAccessType type) {
    switch (type) {
        case QMESFilesystemAccessType::read:
            return "read";
        case QMESFilesystemAccessType::write:
            return "write";
        case QMESFilesystemAccessType::move:
            return "move";
        case QMESFilesystemAccessType::delete_:
            return "delete";
    }
    return "read";
}

void to_json(nlohmann::json& json, const QMESFilesystemAccessType& type) {
    json = nlohmann::json::object();
    json[std::string(name(type))] = nlohmann::json::object();
}

namespace detail {

std::string keyedCaseName(const QMJSONValue& value) {
    std::string caseName;
    size_t keys = 0;
    value.forEachMember([&](std::string_view key, const QMJSONValue& member) {
        ++keys;
        caseName = key;
        (void)member.object();
    });
    if (keys != 1) value.failDataCorrupted("Invalid number of keys found, expected one.");
    return caseName;
}

}  // namespace detail

QMESFilesystemAccessType JSONDecode<QMESFilesystemAccessType>::decode(const QMJSONValue& value) {
    const std::string caseName = detail::keyedCaseName(value);
    for (auto type : {QMESFilesystemAccessType::read, QMESFilesystemAccessType::write,
                      QMESFilesystemAccessType::move, QMESFilesystemAccessType::delete_})
        if (name(type) == caseName) return type;
    value.failDataCorrupted("Cannot initialize QMESFilesystemAccessType from invalid key " + caseName);
}

}  // namespace qm
