#include "agent/network-control/NetworkControlManager.h"

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "agent/network-control/FlowAuditToken.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"

namespace qm {

namespace {

constinit ProcessWide<NetworkControlManager> sharedManager([] {
    return std::make_shared<NetworkControlManager>();
});

// Confinement before the agent hands its monitor over.
class NoNetworkPinfolding final : public NetworkPinfoldingDecider {
  public:
    NetworkPinfoldingResult checkOutboundConnection(const NetworkConnectionProcessInfo&, const std::string&,
                                                    const NEFilterSocketFlow&, const std::string&,
                                                    const std::string&, const NWHostEndpoint&) override {
        return NetworkPinfoldingResult::noPolicy;
    }
};

NetworkPinfoldingDecider* noNetworkPinfolding() {
    static NoNetworkPinfolding none;
    return &none;
}

constexpr std::string_view kProductBundle = installed::applicationBundle;

// "yyyy-MM-dd HH:mm:ss" in UTC. Written here rather than through the shared
// time formatter, whose one locked formatter every flow of every thread
// would otherwise queue on; digit by digit, as every outbound decision makes
// one and a formatted print costs more than the rest of the text. The
// clock's time points span the years 1677 to 2262: four digits each, never
// a sign, which the check below holds the clock to.
std::string utcText(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    static_assert(year_month_day{floor<days>(system_clock::time_point::min())}.year() >= year{1000} &&
                      year_month_day{floor<days>(system_clock::time_point::max())}.year() <= year{9999},
                  "every year the clock can hold is written in four digits");
    const auto second = floor<seconds>(when);
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    std::string text = "0000-00-00 00:00:00";
    const auto put = [&text](std::size_t at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<int>(date.year()), 4);
    put(5, static_cast<int>(static_cast<unsigned>(date.month())), 2);
    put(8, static_cast<int>(static_cast<unsigned>(date.day())), 2);
    put(11, static_cast<int>(time.hours().count()), 2);
    put(14, static_cast<int>(time.minutes().count()), 2);
    put(17, static_cast<int>(time.seconds().count()), 2);
    return text;
}

// "name(address:port)", built in one allocation: every outbound decision
// with a host name makes one.
std::string namedNetworkPath(const std::string& hostname, const NWHostEndpoint& remote) {
    std::string path;
    path.reserve(hostname.size() + remote.hostname().size() + remote.port().size() + 3);
    path.append(hostname).append(1, '(').append(remote.hostname()).append(1, ':').append(remote.port());
    path.append(1, ')');
    return path;
}

}  // namespace

NetworkControlManager::NetworkControlManager(std::shared_ptr<Clock> clock,
                                             std::shared_ptr<QMUsernameCache> usernames,
                                             std::shared_ptr<ProcessInfoSource> processes)
    : clock_(std::move(clock)),
      inboundFlowQueue_("com.quillmark.agent.network-filter.inbound-flow-queue",
                        DispatchQueue::Kind::concurrent),
      outboundFlowQueue_("com.quillmark.agent.network-filter.outbound-flow-queue",
                         DispatchQueue::Kind::concurrent),
      usernames_(std::move(usernames)),
      processes_(std::move(processes)),
      networkPinfoldingMonitor_(noNetworkPinfolding()) {}

std::shared_ptr<NetworkControlManager> NetworkControlManager::shared() {
    return sharedManager.get();
}

bool NetworkControlManager::decideOutboundFlowOrAllow(const NEFilterSocketFlow& flow,
                                                      std::chrono::system_clock::time_point started) const {
    // A paused flow holds its connection until it is resumed, so a decision
    // that fails still resumes it; failing to tell is no denial.
    try {
        return decideOutboundFlow(flow, started);
    } catch (const std::exception& error) {
        Logger::shared()->error(
            std::string("Network Control Manager: Cannot decide network flow, allowing it: ") + error.what());
    } catch (...) {
        Logger::shared()->error(
            "Network Control Manager: Cannot decide network flow, allowing it: unknown error");
    }
    return true;
}

bool NetworkControlManager::decideOutboundFlow(const NEFilterSocketFlow& flow,
                                               std::chrono::system_clock::time_point started) const {
    const auto* remote = dynamic_cast<const NWHostEndpoint*>(flow.remoteEndpoint().get());
    if (!remote) return true;
    const auto processInfo = getProcessInfo(flow);
    if (!processInfo) return true;
    if (isProductProcess(processInfo->processPath)) return true;

    std::string hostname;
    if (flow.remoteHostname())
        hostname = *flow.remoteHostname();
    else if (flow.URL() && flow.URL()->host())
        hostname = *flow.URL()->host();
    const std::string networkPath =
        hostname.empty() ? remote->hostname() : namedNetworkPath(hostname, *remote);

    if (!isNetworkPinfoldingEnabled.wrappedValue()) return true;
    NetworkPinfoldingDecider* const monitor = networkPinfoldingMonitor_.load();
    return monitor->checkOutboundConnection(*processInfo, networkPath, flow, utcText(started), hostname,
                                            *remote) != NetworkPinfoldingResult::denied;
}

std::optional<NetworkConnectionProcessInfo> NetworkControlManager::getProcessInfo(
    const NEFilterFlow& flow) const {
    const auto token = auditToken(flow);
    if (!token) {
        Logger::shared()->error("Network Control Manager: Cannot get audit token from Network Flow");
        return std::nullopt;
    }
    const pid_t pid = audit_token_to_pid(*token);
    const uid_t uid = audit_token_to_ruid(*token);

    auto username = usernames_->getUsername(uid);
    if (!username) {
        Logger::shared()->error("Network Control Manager: Cannot get username from audit token. Pid: " +
                                std::to_string(pid));
        return std::nullopt;
    }
    // Read as the platform's path query fills its fixed buffer: a path that
    // does not fit, terminator included, is no path.
    auto path = processes_->pidPath(pid);
    if (path) path->resize(std::strlen(path->c_str()));
    if (!path || path->empty() || path->size() >= ProcessInfoSource::bufferSize) {
        Logger::shared()->error("Network Control Manager: Cannot get process path from audit token. Pid: " +
                                std::to_string(pid));
        return std::nullopt;
    }
    return NetworkConnectionProcessInfo{std::move(*username), static_cast<std::int32_t>(pid),
                                        std::move(*path)};
}

bool NetworkControlManager::isProductProcess(std::string_view path) {
    // Kernel-reported paths are compared as they are, never under the
    // system root.
    for (const auto& product : GlobalConfig::productExecutablePaths())
        if (path == product) return true;
    // The bundle itself or something inside it; "/Applications/Quillmark.appX"
    // is another application.
    if (!path.starts_with(kProductBundle)) return false;
    return path.size() == kProductBundle.size() || path[kProductBundle.size()] == '/';
}

void NetworkControlManager::setNetworkPinfoldingMonitor(std::shared_ptr<NetworkPinfoldingDecider> monitor) {
    if (!monitor) return;
    std::lock_guard lock(handOverMutex_);
    NetworkPinfoldingDecider* const raw = monitor.get();
    monitorsHandedOver_.push_back(std::move(monitor));
    networkPinfoldingMonitor_.store(raw);
}

void NetworkControlManager::setDelegate(std::weak_ptr<NetworkControlManagerDelegate> delegate) {
    std::lock_guard lock(handOverMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<NetworkControlManagerDelegate> NetworkControlManager::delegate() const {
    std::lock_guard lock(handOverMutex_);
    return delegate_.lock();
}

ScopedNetworkControlManager::ScopedNetworkControlManager(std::shared_ptr<NetworkControlManager> manager)
    : ProcessWide<NetworkControlManager>::Scoped(sharedManager, std::move(manager)) {}

}  // namespace qm
