#pragma once

namespace qm {
class NotificationFileInfo;
}  // namespace qm

namespace qm::uiagent {

// What the request-access window asks for; the raw values travel in
// notifications.
enum class AccessType { application = 0, file = 1, directory = 2, elevation = 3 };

// First match wins: an elevation, then a directory, then an application,
// else a file.
AccessType accessTypeFor(const NotificationFileInfo& fileInfo);

}  // namespace qm::uiagent
