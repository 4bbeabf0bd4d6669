/*
 * Chooses the API server by cost from a name-sorted list, leaving out servers whose offline mark
 * is still fresh. A request for a server makes up to two selection passes on the serial queue, and
 * the default host answers when they yield nothing. The list and the marks are separate state
 * joined by server name, so replacing the list leaves the marks alone. Marks go away during
 * selection: one by one as they expire, or all together when no candidate is left.
 */
#include "shared/server/QMServerFinder.h"

#include <algorithm>
#include <random>

#include "shared/server/QMNetworkConfig.h"

namespace qm {

namespace {

// `count` must not be 0, because count - 1 would wrap. The generator is per thread, so callers
// share no generator state.
std::size_t systemRandomIndex(std::size_t count) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

std::vector<QMApiServer> sortedByName(std::vector<QMApiServer> servers) {
    std::stable_sort(servers.begin(), servers.end(),
                     [](const QMApiServer& a, const QMApiServer& b) { return a.name < b.name; });
    return servers;
}

}  // namespace

QMServerFinder::QMServerFinder(std::shared_ptr<Clock> clock, RandomIndex random)
    : clock_(std::move(clock)), random_(random ? std::move(random) : RandomIndex(systemRandomIndex)) {}

// Sorting a copy makes the order of the argument irrelevant, and doing it before entering the
// queue keeps the queued work to one comparison.
bool QMServerFinder::sameApiServers(const std::vector<QMApiServer>& apiServers) const {
    const auto sorted = sortedByName(apiServers);
    return apiServersQueue_.sync([&] { return sorted == apiServers_; });
}

void QMServerFinder::updateApiServers(std::vector<QMApiServer> apiServers) {
    auto sorted = sortedByName(std::move(apiServers));
    apiServersQueue_.sync([&] { apiServers_ = std::move(sorted); });
}

void QMServerFinder::markAsOffline(const std::string& apiServerName) {
    apiServersQueue_.sync([&] { offlineApiServers_[apiServerName] = clock_->uptimeNanoseconds(); });
}

std::vector<QMApiServer> QMServerFinder::getAllApiServers() const {
    return apiServersQueue_.sync([&] { return apiServers_; });
}

std::optional<std::string> QMServerFinder::chooseOnce() {
    return apiServersQueue_.sync([this] { return chooseOnQueue(); });
}

std::optional<std::string> QMServerFinder::chooseOnQueue() {
    const std::uint64_t now = clock_->uptimeNanoseconds();
    const auto period = static_cast<std::uint64_t>(std::chrono::nanoseconds(OfflinePeriod).count());
    // These pointers refer into apiServers_, so they hold only while this runs on the queue; the
    // result is a copied name.
    std::vector<const QMApiServer*> candidates;
    for (const auto& server : apiServers_) {
        // A mark later than `now` also counts as offline, which keeps the unsigned subtraction
        // from wrapping to a huge age.
        if (const auto mark = offlineApiServers_.find(server.name); mark != offlineApiServers_.end()) {
            // Marked within the period, its very end included: still offline.
            if (now < mark->second || now - mark->second <= period) continue;
            offlineApiServers_.erase(mark);
        }
        candidates.push_back(&server);
    }
    if (candidates.empty()) {
        // With every listed server marked, forgetting the marks lets the next pass consider them
        // all again. An empty list ends here too and drops its marks.
        offlineApiServers_.clear();
        return std::nullopt;
    }
    const std::int64_t lowest =
        (*std::min_element(candidates.begin(), candidates.end(),
                           [](const QMApiServer* a, const QMApiServer* b) { return a->cost < b->cost; }))
            ->cost;
    std::erase_if(candidates, [lowest](const QMApiServer* server) { return server->cost != lowest; });
    if (candidates.size() == 1) return candidates.front()->name;
    // The clamp keeps an injected random source that returns `count` or more inside the vector.
    return candidates[std::min(random_(candidates.size()), candidates.size() - 1)]->name;
}

// From 0 there are two passes: the first may fail and clear the marks, the second then picks from
// the full list. From 2 on the loop is skipped and the default is returned.
std::string QMServerFinder::getAPIServer(int occurance) {
    for (int attempt = occurance; attempt < 2; ++attempt)
        if (auto chosen = chooseOnce()) return *chosen;
    return QMNetworkConfig::Urls::DefaultApiHostname();
}

std::string QMServerFinder::getAppServer(int) const {
    if (!appsServers_.empty()) return appsServers_.front().name;
    return QMNetworkConfig::Urls::DefaultAppsHostname();
}

}  // namespace qm
