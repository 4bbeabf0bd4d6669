#pragma once

#include <string>

namespace qm::app {

// Why a call that must tell its caller about a failed link failed.
enum class AppCommunicationError { connectionFailed };

inline std::string localizedDescription(AppCommunicationError) {
    return "Error connecting to Quillmark Agent";
}

// The link had no connection to send on. It has no description of its own:
// a line that names it reads as the case's name.
enum class QMXPCCommunicationError { serviceNotInitialized };

inline std::string caseName(QMXPCCommunicationError) {
    return "serviceNotInitialized";
}

}  // namespace qm::app
