#pragma once

#include <string_view>

namespace qm {

// The kinds of audit report the product modules switch on: file events,
// process events, network connection events, and process events of the kind
// elevate.
enum class ReportEventType { storage, application, network, elevation };

// The case's name, as log lines write it.
constexpr std::string_view name(ReportEventType type) {
    switch (type) {
        case ReportEventType::storage:
            return "storage";
        case ReportEventType::application:
            return "application";
        case ReportEventType::network:
            return "network";
        case ReportEventType::elevation:
            return "elevation";
    }
    return "unknown";
}

}  // namespace qm
