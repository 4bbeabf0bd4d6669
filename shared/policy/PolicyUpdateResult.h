#pragma once

#include <functional>
#include <string>

namespace qm {

// How a policy or settings download and update ended.
enum class PolicyUpdateResult { succeed, alreadyRunning, failed, canceled };

// The source that everything downloaded from a server address is stamped
// with. Application control owns the rule; whoever builds a downloader hands
// it in, so that synchronisation does not reach into application control.
using ApiSourceFunction = std::function<std::string(const std::string& serverUrl)>;

}  // namespace qm
