/*
 * Turns password file text into account records. fields() cuts a line into views of it, parseId()
 * converts the two ids, and passwordFileAccounts() copies what it keeps into strings of its own.
 */
#include "log-collector/CollectorAccounts.h"

#include <charconv>
#include <fstream>
#include <set>
#include <string_view>

#include "platform/root/SystemPath.h"

namespace qm::logcollector {
namespace {

// Keeps empty fields, so positions stay fixed: "a::b" gives "a", "" and "b". The views last only
// as long as the line.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = line.find(':');
        parts.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        line.remove_prefix(colon + 1);
    }
}

template <class Id>
bool parseId(std::string_view text, Id& id) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Comparing `end` refuses trailing text such as "12x".
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<CollectorAccount> passwordFileAccounts() {
    std::vector<CollectorAccount> accounts;
    std::set<std::string, std::less<>> seen;
    std::ifstream file(systemPath("/etc/passwd"));
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') continue;
        const auto parts = fields(line);
        if (parts.size() != 7 || parts[0].empty()) continue;
        CollectorAccount account;
        if (!parseId(parts[2], account.identity.uid) || !parseId(parts[3], account.identity.gid)) continue;
        account.name = std::string(parts[0]);
        account.homeDirectory = std::string(parts[5]);
        // Reached only by well-formed lines, so a malformed one never claims its name.
        if (seen.insert(account.name).second) accounts.push_back(std::move(account));
    }
    return accounts;
}

}  // namespace qm::logcollector
