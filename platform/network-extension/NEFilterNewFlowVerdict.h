#pragma once

#include <cstdint>

namespace qm {

// The filter's answer for a flow: let it through, drop it, or hold it until
// the filter resumes it with a final verdict.
class NEFilterNewFlowVerdict {
  public:
    enum class Kind : std::uint8_t { allow, drop, pause };

    static constexpr NEFilterNewFlowVerdict allowVerdict() { return NEFilterNewFlowVerdict(Kind::allow); }
    static constexpr NEFilterNewFlowVerdict dropVerdict() { return NEFilterNewFlowVerdict(Kind::drop); }
    static constexpr NEFilterNewFlowVerdict pauseVerdict() { return NEFilterNewFlowVerdict(Kind::pause); }

    constexpr Kind kind() const { return kind_; }
    constexpr bool operator==(const NEFilterNewFlowVerdict&) const = default;

  private:
    constexpr explicit NEFilterNewFlowVerdict(Kind kind) : kind_(kind) {}

    Kind kind_;
};

const char* verdictName(NEFilterNewFlowVerdict verdict);

}  // namespace qm
