/*
 * Turns the shared table of event kinds into compile-time lookup arrays and uses them to convert
 * between facility codes, NOTIFY and AUTH enumerators and their names. A table indexed by code
 * comes first; the arrays indexed by enumerator are filled by walking it backwards, and static
 * assertions stop the build when the two sides disagree. The conversions are then array reads,
 * with bounds checks where the input is a facility code. The last functions write a file-system
 * access type as a one-key JSON object and read it back.
 */
#include "agent/endpoint-security/QMESEventTypes.h"

#include <nlohmann/json.hpp>

#include <array>

#include "shared/foundation/QMESEventNames.h"

namespace qm {
namespace {

constexpr uint8_t kNoCase = 0xff;

template <class Case>
constexpr uint8_t indexOf(Case type) {
    return static_cast<uint8_t>(type);
}

// The index is the enumerator's value: this array and QMESNotifyEventType expand the same rows in
// the same order, so neither may be reordered alone.
constexpr std::string_view kNotifyNames[] = {
#define QM_ES_ON_NOTIFY(c) #c,
    QM_ES_EVENT_KINDS(QM_ES_NOTIFY_CASE_ROW)
#undef QM_ES_ON_NOTIFY
};
constexpr size_t kNotifyCount = std::size(kNotifyNames);

struct AuthCase {
    QMESAuthEventType type;
    std::string_view name;
    QMESNotifyEventType notifyKind;  // the NOTIFY case of the same name
};

// In code order; the enumeration's order is their positions.
constexpr AuthCase kAuthCasesInCodeOrder[] = {
#define QM_ES_ON_AUTH(c, position) {QMESAuthEventType::c, #c, QMESNotifyEventType::c},
    QM_ES_EVENT_KINDS(QM_ES_AUTH_CASE_ROW)
#undef QM_ES_ON_AUTH
};
constexpr size_t kAuthCount = std::size(kAuthCasesInCodeOrder);

// The cases of each code (indexed by code, like the kind table).
struct CasesOfCode {
    uint8_t notify;
    uint8_t auth;
};

// Pasting the case column onto the prefix picks the hook for the row. A column of `_` picks
// QM_ES_CASES__, which still emits an entry, so a row's position stays equal to its code.
#define QM_ES_CASES_ROW(code, NAME, constant, pair, kase) QM_ES_CASES_##kase,
#define QM_ES_CASES__    \
    CasesOfCode {        \
        kNoCase, kNoCase \
    }
#define QM_ES_CASES_notify(c)                    \
    CasesOfCode {                                \
        indexOf(QMESNotifyEventType::c), kNoCase \
    }
#define QM_ES_CASES_message(c, ...)              \
    CasesOfCode {                                \
        indexOf(QMESNotifyEventType::c), kNoCase \
    }
// The AUTH case of a messageAndAuth row has no facility event.
#define QM_ES_CASES_messageAndAuth(c, ...)       \
    CasesOfCode {                                \
        indexOf(QMESNotifyEventType::c), kNoCase \
    }
#define QM_ES_CASES_auth(c, position)          \
    CasesOfCode {                              \
        kNoCase, indexOf(QMESAuthEventType::c) \
    }

constexpr CasesOfCode kCasesByCode[] = {QM_ES_EVENT_KINDS(QM_ES_CASES_ROW)};

#undef QM_ES_CASES_ROW
#undef QM_ES_CASES__
#undef QM_ES_CASES_notify
#undef QM_ES_CASES_message
#undef QM_ES_CASES_messageAndAuth
#undef QM_ES_CASES_auth

// Both tables are indexed with the same code below, so they need equally many rows.
static_assert(std::size(kCasesByCode) == std::size(es::kEventKinds));
// Keeps real indices below 0xff, so a stored index cannot be mistaken for a missing case.
static_assert(kNotifyCount < kNoCase && kAuthCount < kNoCase);

struct AuthCases {
    std::array<std::string_view, kAuthCount> names{};
    std::array<QMESNotifyEventType, kAuthCount> notifyKinds{};
    std::array<int64_t, kAuthCount> codes{};
};

// Reorders the AUTH cases from code order to enumerator order: an entry listed first but with
// position 5 lands in slot 5 of all three arrays.
constexpr AuthCases authCasesByPosition() {
    AuthCases cases;
    for (const AuthCase& entry : kAuthCasesInCodeOrder) {
        cases.names[indexOf(entry.type)] = entry.name;
        cases.notifyKinds[indexOf(entry.type)] = entry.notifyKind;
        // Must run before the loop over codes, which overwrites it for cases on AUTH rows. A
        // messageAndAuth case has no such row and keeps -1; without this line it would keep 0 and
        // pass for event code 0.
        cases.codes[indexOf(entry.type)] = kNoESEventType;
    }
    for (uint32_t code = 0; code < std::size(kCasesByCode); ++code)
        if (kCasesByCode[code].auth != kNoCase) cases.codes[kCasesByCode[code].auth] = code;
    return cases;
}

constexpr AuthCases kAuthCases = authCasesByPosition();

// Inverts the notify column: if the row of code 9 holds index 0, codes[0] becomes 9. No "missing"
// marker is needed, because the row that declares a NOTIFY case also fills its notify slot.
constexpr std::array<uint32_t, kNotifyCount> notifyCodes() {
    std::array<uint32_t, kNotifyCount> codes{};
    for (uint32_t code = 0; code < std::size(kCasesByCode); ++code)
        if (kCasesByCode[code].notify != kNoCase) codes[kCasesByCode[code].notify] = code;
    return codes;
}

constexpr std::array<uint32_t, kNotifyCount> kNotifyCodes = notifyCodes();

// The AUTH positions are 0 to count - 1, each once.
constexpr bool authPositionsAreDense() {
    std::array<bool, kAuthCount> seen{};
    for (const AuthCase& entry : kAuthCasesInCodeOrder) {
        // The range test comes first because it guards the index into seen. With as many entries
        // as slots, no repeat means no gap: for three cases 0, 2, 1 passes, while 0, 1, 3 and 0,
        // 1, 1 fail.
        if (indexOf(entry.type) >= kAuthCount || seen[indexOf(entry.type)]) return false;
        seen[indexOf(entry.type)] = true;
    }
    return true;
}

// AUTH cases sit on AUTH rows and NOTIFY cases on NOTIFY rows, and an AUTH
// case's NOTIFY kind (same name) is the case of its row's pair.
constexpr bool casesMatchTheirRows() {
    for (uint32_t code = 0; code < std::size(kCasesByCode); ++code) {
        const es::EventKind& kind = es::kEventKinds[code];
        const CasesOfCode cases = kCasesByCode[code];
        if (cases.notify != kNoCase && !kind.name.starts_with("NOTIFY_")) return false;
        // From here on cases.auth is used as an index, which kNoCase must not be.
        if (cases.auth == kNoCase) continue;
        if (!kind.name.starts_with("AUTH_") || kind.pair == es::kUnpaired) return false;
        // kind.pair is a code, usable as an index only after the kUnpaired test above. A paired
        // row without a NOTIFY case holds kNoCase, which equals no real index, so it fails here
        // too.
        if (kCasesByCode[kind.pair].notify != indexOf(kAuthCases.notifyKinds[cases.auth])) return false;
    }
    return true;
}

static_assert(authPositionsAreDense(), "AUTH case positions must be 0, 1, 2, ... each once");
static_assert(casesMatchTheirRows(), "a case does not fit its event kind's row");

std::optional<es_event_type_t> codeOf(int64_t code) {
    if (code == kNoESEventType) return std::nullopt;
    return static_cast<es_event_type_t>(code);
}

}  // namespace

std::string_view name(QMESNotifyEventType type) {
    return kNotifyNames[indexOf(type)];
}

std::string_view name(QMESAuthEventType type) {
    return kAuthCases.names[indexOf(type)];
}

// Holds a value for each declared case, unlike the AUTH overload, which can be empty.
std::optional<es_event_type_t> esType(QMESNotifyEventType type) {
    return static_cast<es_event_type_t>(kNotifyCodes[indexOf(type)]);
}

std::optional<es_event_type_t> esType(QMESAuthEventType type) {
    return codeOf(kAuthCases.codes[indexOf(type)]);
}

std::optional<QMESNotifyEventType> notifyEventType(es_event_type_t type) {
    const auto code = static_cast<uint32_t>(type);
    // The bounds test precedes the lookup, so a code past the end of the table gives nullopt just
    // as a row without a NOTIFY case does.
    if (code >= std::size(kCasesByCode) || kCasesByCode[code].notify == kNoCase) return std::nullopt;
    return static_cast<QMESNotifyEventType>(kCasesByCode[code].notify);
}

std::optional<QMESAuthEventType> authEventType(es_event_type_t type) {
    const auto code = static_cast<uint32_t>(type);
    if (code >= std::size(kCasesByCode) || kCasesByCode[code].auth == kNoCase) return std::nullopt;
    return static_cast<QMESAuthEventType>(kCasesByCode[code].auth);
}

QMESNotifyEventType notifyKindOf(QMESAuthEventType type) {
    return kAuthCases.notifyKinds[indexOf(type)];
}

// Two passes give the grouping: AUTH a, NOTIFY b, AUTH c comes out as b, a, c. Duplicates are
// kept.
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
    if (const es::EventKind* kind = es::eventKind(type)) return std::string(kind->name);
    // The shared table's text for a code without a kind.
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
    // Starting from a fresh object drops whatever json held, leaving the single key that decoding
    // demands.
    json = nlohmann::json::object();
    json[std::string(name(type))] = nlohmann::json::object();
}

namespace detail {

std::string keyedCaseName(const QMJSONValue& value) {
    std::string caseName;
    size_t keys = 0;
    // The count is judged after the walk, so an empty object fails with zero keys, and a name left
    // over from several keys is not returned.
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
    // Matches against the same name() that encoding uses, so "delete" gives delete_ while
    // "delete_" is rejected.
    for (auto type : {QMESFilesystemAccessType::read, QMESFilesystemAccessType::write,
                      QMESFilesystemAccessType::move, QMESFilesystemAccessType::delete_})
        if (name(type) == caseName) return type;
    value.failDataCorrupted("Cannot initialize QMESFilesystemAccessType from invalid key " + caseName);
}

}  // namespace qm
