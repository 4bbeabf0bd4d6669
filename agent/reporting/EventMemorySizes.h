#pragma once

// What the event records cost in a cache: lengths of their texts in
// user-perceived characters plus fixed amounts. An estimate that is cheap to
// take, not measured bytes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// Grapheme clusters; for ASCII the byte count, a CR LF pair counting once.
int64_t characterLength(std::string_view text);

// The present hash texts and each certificate's SHA-256 text and subject; the
// product's own hash is not counted.
int64_t valueInMemorySize(const QMExecutableHashInfo& hashInfo);
// The hash information, the texts and the arguments; not the installers.
int64_t valueInMemorySize(const QMProcessEvent& event);
int64_t valueInMemorySize(const QMFileEvent& event);
// The texts only: neither the maintenance id nor the hash information.
int64_t valueInMemorySize(const QMNetworkConnectionEvent& event);

// An absent event costs nothing.
template <class Event>
int64_t valueInMemorySize(const std::optional<Event>& event) {
    return event ? valueInMemorySize(*event) : 0;
}

}  // namespace qm
