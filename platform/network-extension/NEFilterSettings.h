#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/network-extension/NETrafficDirection.h"
#include "platform/network-extension/NWEndpoint.h"

namespace qm {

// What the filter does with traffic, with the facility's raw values.
enum class NEFilterAction : int { allow = 1, filterData = 4 };

enum class NENetworkRuleProtocol : int { any = 0 };

// Which traffic a filter rule matches: the remote and local networks (an
// address and a prefix length each; no network matches any), the protocol
// and the direction.
class NENetworkRule {
  public:
    NENetworkRule(std::optional<NWHostEndpoint> remoteNetwork, std::size_t remotePrefix,
                  std::optional<NWHostEndpoint> localNetwork, std::size_t localPrefix,
                  NENetworkRuleProtocol protocol, NETrafficDirection direction)
        : matchRemoteNetwork_(std::move(remoteNetwork)),
          matchRemotePrefix_(remotePrefix),
          matchLocalNetwork_(std::move(localNetwork)),
          matchLocalPrefix_(localPrefix),
          matchProtocol_(protocol),
          matchDirection_(direction) {}

    const std::optional<NWHostEndpoint>& matchRemoteNetwork() const { return matchRemoteNetwork_; }
    std::size_t matchRemotePrefix() const { return matchRemotePrefix_; }
    const std::optional<NWHostEndpoint>& matchLocalNetwork() const { return matchLocalNetwork_; }
    std::size_t matchLocalPrefix() const { return matchLocalPrefix_; }
    NENetworkRuleProtocol matchProtocol() const { return matchProtocol_; }
    NETrafficDirection matchDirection() const { return matchDirection_; }

    bool operator==(const NENetworkRule&) const = default;

  private:
    std::optional<NWHostEndpoint> matchRemoteNetwork_;
    std::size_t matchRemotePrefix_;
    std::optional<NWHostEndpoint> matchLocalNetwork_;
    std::size_t matchLocalPrefix_;
    NENetworkRuleProtocol matchProtocol_;
    NETrafficDirection matchDirection_;
};

// A network rule and what to do with the traffic it matches.
class NEFilterRule {
  public:
    NEFilterRule(NENetworkRule networkRule, NEFilterAction action)
        : networkRule_(std::move(networkRule)), action_(action) {}

    const NENetworkRule& networkRule() const { return networkRule_; }
    NEFilterAction action() const { return action_; }

    bool operator==(const NEFilterRule&) const = default;

  private:
    NENetworkRule networkRule_;
    NEFilterAction action_;
};

// The rules a filter installs, first match first, and the action for traffic
// that no rule matches.
class NEFilterSettings {
  public:
    NEFilterSettings(std::vector<NEFilterRule> rules, NEFilterAction defaultAction)
        : rules_(std::move(rules)), defaultAction_(defaultAction) {}

    const std::vector<NEFilterRule>& rules() const { return rules_; }
    NEFilterAction defaultAction() const { return defaultAction_; }

    bool operator==(const NEFilterSettings&) const = default;

  private:
    std::vector<NEFilterRule> rules_;
    NEFilterAction defaultAction_;
};

}  // namespace qm
