#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/models/QMApiServer.h"

namespace qm {

// Picks the API server for a program's next request: the cheapest one that
// has not failed in the last 300 seconds, at random among equal costs, and
// the default API server as the last resort.
class QMServerFinder {
  public:
    // Returns a uniformly chosen index below `count` (count is at least 2).
    using RandomIndex = std::function<std::size_t(std::size_t count)>;

    explicit QMServerFinder(std::shared_ptr<Clock> clock = currentClock(), RandomIndex random = {});
    virtual ~QMServerFinder() = default;
    QMServerFinder(const QMServerFinder&) = delete;
    QMServerFinder& operator=(const QMServerFinder&) = delete;

    // True when `apiServers`, sorted by name, equals the stored list.
    virtual bool sameApiServers(const std::vector<QMApiServer>& apiServers) const;
    // Stores the list sorted by name; offline marks stay.
    virtual void updateApiServers(std::vector<QMApiServer> apiServers);
    // Records now as the time the server failed, replacing an older mark.
    virtual void markAsOffline(const std::string& apiServerName);
    virtual std::vector<QMApiServer> getAllApiServers() const;
    // The base URL for the next request; callers pass 0.
    virtual std::string getAPIServer(int occurance);
    // The apps server: always the default one.
    virtual std::string getAppServer(int occurance) const;

    static constexpr std::chrono::seconds OfflinePeriod{300};

  private:
    std::optional<std::string> chooseOnce();
    std::optional<std::string> chooseOnQueue();

    std::shared_ptr<Clock> clock_;
    RandomIndex random_;
    std::vector<QMApiServer> appsServers_;  // nothing fills it; the default apps server stands in
    // The list and the marks are read and written only on this queue, one
    // operation at a time.
    DispatchQueue apiServersQueue_{"com.quillmark.agent.server-finder.api-servers-queue",
                                   DispatchQueue::Kind::serial, QualityOfService::utility};
    std::vector<QMApiServer> apiServers_;
    std::map<std::string, std::uint64_t> offlineApiServers_;  // name -> monotonic nanoseconds
};

}  // namespace qm
