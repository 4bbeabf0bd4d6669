/*
 * Gives PolicyDecision its equality, hash and memory estimate, and tells a permit that names no
 * policy from one that does. Equality and hash read the same field list, so equal decisions hash
 * alike; decisions that differ only in applicationId or pinfoldingPolicy count as equal.
 */
#include "agent/application-control/PolicyDecision.h"

#include <tuple>

#include "shared/models/QMHash.h"
#include "shared/models/QMRecord.h"

namespace qm {

// Listed in the order the hash feeds them; the other fields take no part.
template <>
struct QMRecordFields<PolicyDecision> {
    using F = PolicyDecision;
    // Hashes the enum through its raw value; equal values have equal raw values, which keeps this
    // in step with the equal_to beside it.
    static constexpr auto byCode = [](QMEventActionType type) {
        return QMHasher().add(rawValue(type)).value();
    };
    static constexpr auto list = std::tuple{
        field(&F::policyActionId),
        field(&F::name),
        field(&F::applicationName),
        field(&F::policyEventType).comparedBy(std::equal_to<QMEventActionType>{}, byCode),
        field(&F::policyId),
    };
};

bool PolicyDecision::isImplicitPermit() const {
    return policyActionId == QMPolicyActionId::permit && name.empty() && policyId.empty();
}

bool PolicyDecision::operator==(const PolicyDecision& other) const {
    return recordEqual(*this, other);
}

size_t PolicyDecision::hashValue() const {
    return recordHash(*this);
}

// An estimate that counts characters, not bytes. A decision with the name "Tool", the policy id
// "p1" and nothing else gives 120 + 4 + 2 = 126.
int64_t PolicyDecision::valueInMemorySize() const {
    using hashtext::characterCount;
    auto count = [](const std::string& text) { return static_cast<int64_t>(characterCount(text)); };
    int64_t size = 120 + count(name) + count(policyId) + count(applicationId) + count(applicationName);
    if (!pinfoldingPolicy) return size;
    for (const auto& rule : pinfoldingPolicy->pfFilePolicy())
        size +=
            count(rule.path().path()) + count(rule.path().pathWithEscapedBackslash()) + fileRuleRecordSize;
    for (const auto& application : pinfoldingPolicy->pfAssociatedApplicationPolicy())
        size += count(application.name()) + count(application.applicationId()) + 32;
    for (const auto& rule : pinfoldingPolicy->pfNetworkPolicy())
        size += count(rule.server().originalValue()) + 56;
    return size;
}

}  // namespace qm
