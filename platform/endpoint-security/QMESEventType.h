#pragma once

// The event kinds of the Endpoint Security facility, with the platform's
// constant names and codes, all taken from the kind table so that the
// facility's stand-in, the shared library's name table and the agent agree on
// them. Every 32-bit value is a valid es_event_type_t: codes that have no
// constant here (those between NOTIFY_COPYFILE and LAST among them) still
// travel unchanged.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "platform/endpoint-security/QMESEventKinds.h"

#define QM_ES_CONSTANT_ROW(code, NAME, constant, pair, kase) QM_ES_CONSTANT_##constant(code, NAME)
#define QM_ES_CONSTANT_named(code, NAME) ES_EVENT_TYPE_##NAME = code,
#define QM_ES_CONSTANT_unnamed(code, NAME)

enum es_event_type_t : uint32_t { QM_ES_EVENT_KINDS(QM_ES_CONSTANT_ROW) };

#undef QM_ES_CONSTANT_ROW
#undef QM_ES_CONSTANT_named
#undef QM_ES_CONSTANT_unnamed

namespace qm::es {

inline constexpr int64_t kUnpaired = -1;

struct EventKind {
    uint32_t code;
    std::string_view name;  // without the ES_EVENT_TYPE_ prefix
    bool hasConstant;
    int64_t pair;  // the same event's other action, or kUnpaired
};

namespace detail {

inline constexpr int64_t kMalformedPair = -2;

// The pair column is either a code or _, and only its spelling tells which.
constexpr int64_t pairFromSpelling(std::string_view spelling) {
    if (spelling == "_") return kUnpaired;
    int64_t code = 0;
    for (const char digit : spelling) {
        if (digit < '0' || digit > '9') return kMalformedPair;
        code = code * 10 + (digit - '0');
    }
    return spelling.empty() ? kMalformedPair : code;
}

}  // namespace detail

#define QM_ES_KIND_ROW(code, NAME, constant, pair, kase) \
    EventKind{code, #NAME, QM_ES_HAS_CONSTANT_##constant, detail::pairFromSpelling(#pair)},
#define QM_ES_HAS_CONSTANT_named true
#define QM_ES_HAS_CONSTANT_unnamed false

// Indexed by code.
inline constexpr EventKind kEventKinds[] = {QM_ES_EVENT_KINDS(QM_ES_KIND_ROW)};

#undef QM_ES_KIND_ROW
#undef QM_ES_HAS_CONSTANT_named
#undef QM_ES_HAS_CONSTANT_unnamed

// The table's row of a code, or none for a code the table lacks.
constexpr const EventKind* eventKind(es_event_type_t type) {
    const auto code = static_cast<uint32_t>(type);
    return code < std::size(kEventKinds) ? &kEventKinds[code] : nullptr;
}

namespace detail {

constexpr bool codesRunFromZeroWithoutGaps() {
    for (size_t i = 0; i < std::size(kEventKinds); ++i)
        if (kEventKinds[i].code != i) return false;
    return true;
}

constexpr bool namesAreDistinct() {
    for (size_t i = 0; i < std::size(kEventKinds); ++i)
        for (size_t j = i + 1; j < std::size(kEventKinds); ++j)
            if (kEventKinds[i].name == kEventKinds[j].name) return false;
    return true;
}

inline constexpr std::string_view kAuthPrefix = "AUTH_";
inline constexpr std::string_view kNotifyPrefix = "NOTIFY_";

constexpr bool isAuth(const EventKind& kind) {
    return kind.name.starts_with(kAuthPrefix);
}

constexpr bool isNotify(const EventKind& kind) {
    return kind.name.starts_with(kNotifyPrefix);
}

// Paired kinds name each other and are the AUTH and the NOTIFY kind of one
// event (AUTH_X and NOTIFY_X).
constexpr bool pairsReferToEachOther() {
    for (const EventKind& kind : kEventKinds) {
        if (kind.pair == kUnpaired) continue;
        if (kind.pair < 0 || static_cast<size_t>(kind.pair) >= std::size(kEventKinds)) return false;
        const EventKind& other = kEventKinds[kind.pair];
        if (other.pair != static_cast<int64_t>(kind.code)) return false;
        const EventKind& auth = isAuth(kind) ? kind : other;
        const EventKind& notify = isAuth(kind) ? other : kind;
        if (!isAuth(auth) || !isNotify(notify)) return false;
        if (auth.name.substr(kAuthPrefix.size()) != notify.name.substr(kNotifyPrefix.size())) return false;
    }
    return true;
}

// The end marker is the last row, and every other row an AUTH or NOTIFY kind.
constexpr bool endsWithTheEndMarker() {
    const EventKind& last = kEventKinds[std::size(kEventKinds) - 1];
    if (last.code != ES_EVENT_TYPE_LAST || last.name != "LAST" || last.pair != kUnpaired) return false;
    for (size_t i = 0; i + 1 < std::size(kEventKinds); ++i)
        if (!isAuth(kEventKinds[i]) && !isNotify(kEventKinds[i])) return false;
    return true;
}

}  // namespace detail

static_assert(detail::codesRunFromZeroWithoutGaps(), "event kinds must list codes 0, 1, 2, ... in order");
static_assert(detail::namesAreDistinct(), "two event kinds share a name");
static_assert(detail::pairsReferToEachOther(), "an event kind's pair must be the other action of its event");
static_assert(detail::endsWithTheEndMarker(), "LAST must close the event kinds");

}  // namespace qm::es
