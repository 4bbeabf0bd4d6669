#pragma once

#include <memory>
#include <string>

namespace qm {

class ConsoleUserProvider;

// A message to a peer whose link is down is dropped; the line that says so
// is written only while someone other than the login window has the console,
// since nobody else runs the peers.
void logPeerLinkDown(const ConsoleUserProvider& consoleUser, const std::string& line);

}  // namespace qm
