#pragma once

#include <string>
#include <vector>

#include "log-collector/CollectorFiles.h"

namespace qm::logcollector {

// One account of the password database, with what the collector needs to
// read its home folder as the account itself.
struct CollectorAccount {
    std::string name;
    AccountIdentity identity;
    std::string homeDirectory;  // as the database gives it, not under the system root

    bool operator==(const CollectorAccount&) const = default;
};

// The accounts of the password file under the system root ("/etc/passwd"),
// service accounts included, in the file's order; a name that comes again
// keeps its first entry, and malformed lines are passed over. Empty when the
// file cannot be read.
std::vector<CollectorAccount> passwordFileAccounts();

}  // namespace qm::logcollector
