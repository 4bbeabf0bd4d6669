// The zone file of the system's zone is read by every program that logs,
// root's among them, from wherever the zone's name points: the input is the
// file. Whatever it holds, the reader answers within its bound, and rules
// it accepts give a stamp for any moment a clock shows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/foundation/QMTimeZoneRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto rules =
        qm::QMTimeZoneRules::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!rules) return 0;
    using namespace std::chrono;
    const qm::QMTimeZoneRules::TimePoint moments[] = {
        sys_days(1900y / January / 1), sys_days(1970y / January / 1), sys_days(2026y / March / 29),
        sys_days(2026y / October / 25) + 1h, sys_days(2100y / December / 31) + 23h};
    for (const auto at : moments) {
        (void)rules->format(at);
        (void)rules->localDay(at);
    }
    return 0;
}
