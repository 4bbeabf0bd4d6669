/*
 * Reads and writes the admin-users record, turning the list of names into one comma-joined text
 * and back. Both directions run in the view context. A read lets store errors through to its
 * caller, while a save logs the failure that replaceAll hands back.
 */
#include "agent/stores/ConfigurationStorage.h"

#include "shared/base/Logger.h"

namespace qm {
namespace {

// Pieces are kept as they are, empty ones included; empty text is no names,
// so an empty list reads back as it was saved.
std::vector<std::string> splitNames(const std::string& joined) {
    std::vector<std::string> names;
    if (joined.empty()) return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = joined.find(',', start);
        // For ",a" start goes 0, 1 and the pieces are an empty name and "a". At the last piece
        // comma is npos, and npos - start still covers the rest, so substr stops at the end of the
        // text.
        names.push_back(joined.substr(start, comma - start));
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The comma goes before each name but the first, so "", "x", "" becomes ",x,".
        if (index > 0) joined += ',';
        joined += names[index];
    }
    return joined;
}

}  // namespace

std::pair<bool, std::vector<std::string>> ConfigurationStorage::fetchAdminUsers() const {
    Logger::shared()->debug("Configuration Storage: Fetching admin users item...");
    return withViewContext([](QMStoreContext& context) {
        std::pair<bool, std::vector<std::string>> result{false, {}};
        // Without a row the lambda does not run and the initial false with no names is returned;
        // NULL usernames leave the names empty too.
        context.query("SELECT \"isEnabled\", \"usernames\" FROM \"AdminUsersItem\" ORDER BY \"pk\" LIMIT 1",
                      [&](const QMStoreRow& row) {
                          result.first = row.boolean(0);
                          if (const auto usernames = row.text(1)) result.second = splitNames(*usernames);
                      });
        return result;
    });
}

void ConfigurationStorage::saveAdminUsers(bool isEnabled, const std::vector<std::string>& usernames) const {
    // Filled by reference from inside the block, so it may be read only once performOnViewContext
    // has returned.
    std::optional<QMStoreReplaceFailure> failure;
    performOnViewContext([&](QMStoreContext& context) {
        failure = context.replaceAll({"AdminUsersItem"}, [&](QMStoreContext& write) {
            write.execute("INSERT INTO \"AdminUsersItem\" (\"isEnabled\", \"usernames\") VALUES (?, ?)",
                          {isEnabled, joinNames(usernames)});
        });
    });
    const auto logger = Logger::shared();
    // The step tells how far the replace got. A transaction that cannot even start, as on a locked
    // store, is reported as the removing step.
    if (!failure)
        logger->debug("Configuration Storage: Configuration admin users storage updated");
    else if (failure->step == QMStoreReplaceFailure::Step::removing)
        logger->error("Configuration Storage: Error removing all admin users item. " +
                      failure->error.localizedDescription());
    else
        logger->error("Configuration Storage: Error appending admin users storage. " +
                      failure->error.localizedDescription() + ".");
}

}  // namespace qm
