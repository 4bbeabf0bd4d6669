#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The rules of one time zone, read from its zone file (the compiled form the
// system keeps under "/usr/share/zoneinfo"): the offsets from UTC and the
// moments they change, and the rule that holds after the last of them.
//
// The system's zone is found by its name (the target of the link
// "/etc/localtime", else "/etc/timezone") and its file read here, under the
// system root. Nothing comes from the process's environment (TZ) and nothing
// process-wide is changed (no tzset): root's logs are written by processes a
// user started with his own zone and by processes started by the system, and
// must keep one day and one stamp for all of them.
//
// A zone file is read whole but bounded (kMaximumFileBytes) and checked
// field by field; one that does not parse counts as UTC. Safe to share
// between threads once made.
class QMTimeZoneRules {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr std::size_t kMaximumFileBytes = 256 * 1024;

    // UTC.
    QMTimeZoneRules() = default;

    // The rules in the content of a zone file; none when it is malformed.
    static std::optional<QMTimeZoneRules> parse(std::string_view file);

    // The system's zone name, such as "Europe/Paris"; none when neither
    // place names one, or the name could leave the zone folder.
    static std::optional<std::string> systemZoneName();
    // The system's zone; UTC when it has no name or its file does not parse.
    static QMTimeZoneRules system();

    // Local time minus UTC at `time`.
    std::chrono::seconds offsetAt(TimePoint time) const;
    // "yyyy-MM-dd HH:mm:ss" in local time.
    std::string format(TimePoint time) const;
    // The local day of `time`, as days since 1970-01-01.
    std::int64_t localDay(TimePoint time) const;

  private:
    std::int64_t offsetAtSeconds(std::int64_t seconds) const;

    std::vector<std::int64_t> transitions_;
    std::vector<std::uint8_t> transitionTypes_;
    std::vector<std::int32_t> typeOffsets_{0};
    // After the last transition, when the file gives a rule.
    struct Rule {
        std::int32_t standardOffset = 0;
        std::optional<std::int32_t> daylightOffset;
        // Month-week-day, Julian (1-365, no leap day) or zero-based day
        // forms, with the local time of the change in seconds.
        struct Change {
            enum class Kind { monthWeekDay, julian, zeroBased } kind = Kind::monthWeekDay;
            int month = 0, week = 0, day = 0;
            std::int32_t time = 7200;
        };
        Change start, end;
    };
    std::optional<Rule> rule_;

    static std::optional<Rule> parseRule(std::string_view text);
    static std::int64_t ruleOffset(const Rule& rule, std::int64_t seconds);
};

}  // namespace qm
