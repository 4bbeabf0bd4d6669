#include "shared/foundation/QMTimeZoneRules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

namespace qm {

namespace {

// Offsets beyond a day and a bit are no zone's; the bound keeps the
// arithmetic below far from overflow.
constexpr std::int32_t kLargestZoneOffset = 26 * 3600;
constexpr std::uint32_t kMostZoneTransitions = 8192;
constexpr std::uint32_t kMostZoneTypes = 256;
constexpr std::size_t kLongestZoneName = 255;

// Reads a file of at most `limit` bytes; none when it cannot be read or is larger.
std::optional<std::string> readZoneFileBounded(const std::string& path, std::size_t limit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string content(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) return std::nullopt;
    content.resize(filled);
    return content;
}

// A name that stays inside the zone folder: letters, digits and "._+-"
// in components other than "." and "..".
bool acceptableZoneName(std::string_view name) {
    if (name.empty() || name.size() > kLongestZoneName || name.front() == '/' || name.back() == '/')
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        for (const char c : component) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '.' || c == '_' || c == '+' || c == '-';
            if (!plain) return false;
        }
        start = end + 1;
    }
    return true;
}

class ZoneFileReader {
  public:
    explicit ZoneFileReader(std::string_view data) : data_(data) {}

    bool take(std::size_t count, std::string_view& out) {
        if (count > data_.size()) return false;
        out = data_.substr(0, count);
        data_.remove_prefix(count);
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > data_.size()) return false;
        data_.remove_prefix(static_cast<std::size_t>(count));
        return true;
    }
    template <class Integer>
    bool bigEndian(std::size_t bytes, Integer& out) {
        std::string_view raw;
        if (!take(bytes, raw)) return false;
        std::uint64_t value = 0;
        for (const char c : raw) value = (value << 8) | static_cast<unsigned char>(c);
        if (bytes == 4)
            out = static_cast<Integer>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
        else
            out = static_cast<Integer>(value);
        return true;
    }
    std::string_view rest() const { return data_; }

  private:
    std::string_view data_;
};

struct ZoneFileCounts {
    std::uint32_t isUt = 0, isStd = 0, leaps = 0, times = 0, types = 0, chars = 0;
};

bool readZoneFileHeader(ZoneFileReader& reader, char& version, ZoneFileCounts& counts) {
    std::string_view magic;
    if (!reader.take(4, magic) || magic != "TZif") return false;
    std::string_view versionByte;
    if (!reader.take(1, versionByte) || !reader.skip(15)) return false;
    version = versionByte[0];
    if (version != '\0' && (version < '2' || version > '9')) return false;
    std::uint32_t* fields[] = {&counts.isUt,  &counts.isStd, &counts.leaps,
                               &counts.times, &counts.types, &counts.chars};
    for (std::uint32_t* field : fields) {
        std::int64_t value = 0;
        if (!reader.bigEndian(4, value)) return false;
        *field = static_cast<std::uint32_t>(value);
    }
    return counts.types >= 1 && counts.types <= kMostZoneTypes && counts.times <= kMostZoneTransitions &&
           counts.chars >= 1 && counts.chars <= 65536 && counts.leaps <= 65536 &&
           (counts.isUt == 0 || counts.isUt == counts.types) &&
           (counts.isStd == 0 || counts.isStd == counts.types);
}

// "[+-]hh[:mm[:ss]]", hours up to `maximumHours`.
bool parseZoneClock(std::string_view& text, int maximumHours, std::int32_t& seconds) {
    int sign = 1;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    std::int32_t parts[3] = {0, 0, 0};
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != ':') break;
            text.remove_prefix(1);
        }
        int digits = 0;
        std::int32_t value = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 3) {
            value = value * 10 + (text.front() - '0');
            text.remove_prefix(1);
            ++digits;
        }
        if (digits == 0) return false;
        parts[part] = value;
    }
    if (parts[0] > maximumHours || parts[1] > 59 || parts[2] > 59) return false;
    seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

// A zone abbreviation: three or more letters, or "<…>" of letters, digits, '+' and '-'.
bool skipZoneAbbreviation(std::string_view& text) {
    std::size_t length = 0;
    if (!text.empty() && text.front() == '<') {
        const std::size_t close = text.find('>');
        if (close == std::string_view::npos || close < 4) return false;
        for (const char c : text.substr(1, close - 1))
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-'))
                return false;
        text.remove_prefix(close + 1);
        return true;
    }
    while (length < text.size() &&
           ((text[length] >= 'A' && text[length] <= 'Z') || (text[length] >= 'a' && text[length] <= 'z')))
        ++length;
    if (length < 3) return false;
    text.remove_prefix(length);
    return true;
}

bool parseZoneRuleNumber(std::string_view& text, int low, int high, int& out) {
    int digits = 0;
    int value = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 4) {
        value = value * 10 + (text.front() - '0');
        text.remove_prefix(1);
        ++digits;
    }
    if (digits == 0 || value < low || value > high) return false;
    out = value;
    return true;
}

bool isZoneLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int64_t zoneDaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(month), std::chrono::day(day)};
    return std::chrono::sys_days(date).time_since_epoch().count();
}

std::int64_t zoneFloorDivide(std::int64_t value, std::int64_t by) {
    return value / by - ((value % by != 0) && ((value < 0) != (by < 0)) ? 1 : 0);
}

}  // namespace

std::optional<QMTimeZoneRules::Rule> QMTimeZoneRules::parseRule(std::string_view text) {
    Rule rule;
    std::int32_t west = 0;
    if (!skipZoneAbbreviation(text) || !parseZoneClock(text, 24, west)) return std::nullopt;
    rule.standardOffset = -west;
    if (text.empty()) return rule;
    if (!skipZoneAbbreviation(text)) return std::nullopt;
    std::int32_t daylight = rule.standardOffset + 3600;
    if (!text.empty() && text.front() != ',') {
        if (!parseZoneClock(text, 24, west)) return std::nullopt;
        daylight = -west;
    }
    rule.daylightOffset = daylight;
    if (text.empty()) {
        // No rule given: the one the rules' own default names.
        rule.start = {Rule::Change::Kind::monthWeekDay, 3, 2, 0, 7200};
        rule.end = {Rule::Change::Kind::monthWeekDay, 11, 1, 0, 7200};
        return rule;
    }
    for (Rule::Change* change : {&rule.start, &rule.end}) {
        if (text.empty() || text.front() != ',') return std::nullopt;
        text.remove_prefix(1);
        if (!text.empty() && text.front() == 'M') {
            text.remove_prefix(1);
            change->kind = Rule::Change::Kind::monthWeekDay;
            if (!parseZoneRuleNumber(text, 1, 12, change->month) || text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
            if (!parseZoneRuleNumber(text, 1, 5, change->week) || text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
            if (!parseZoneRuleNumber(text, 0, 6, change->day)) return std::nullopt;
        } else if (!text.empty() && text.front() == 'J') {
            text.remove_prefix(1);
            change->kind = Rule::Change::Kind::julian;
            if (!parseZoneRuleNumber(text, 1, 365, change->day)) return std::nullopt;
        } else {
            change->kind = Rule::Change::Kind::zeroBased;
            if (!parseZoneRuleNumber(text, 0, 365, change->day)) return std::nullopt;
        }
        change->time = 7200;
        if (!text.empty() && text.front() == '/') {
            text.remove_prefix(1);
            if (!parseZoneClock(text, 167, change->time)) return std::nullopt;
        }
    }
    if (!text.empty()) return std::nullopt;
    return rule;
}

std::int64_t QMTimeZoneRules::ruleOffset(const Rule& rule, std::int64_t seconds) {
    if (!rule.daylightOffset) return rule.standardOffset;
    const auto changeAt = [](const Rule::Change& change, std::int64_t year) -> std::int64_t {
        std::int64_t day = 0;
        switch (change.kind) {
            case Rule::Change::Kind::julian:
                day = zoneDaysFromCivil(year, 1, 1) + change.day - 1 +
                      (isZoneLeapYear(year) && change.day >= 60 ? 1 : 0);
                break;
            case Rule::Change::Kind::zeroBased:
                day = zoneDaysFromCivil(year, 1, 1) + change.day;
                break;
            case Rule::Change::Kind::monthWeekDay: {
                const std::int64_t first = zoneDaysFromCivil(year, static_cast<unsigned>(change.month), 1);
                // 1970-01-01 was a Thursday.
                const std::int64_t weekdayOfFirst = ((first + 4) % 7 + 7) % 7;
                std::int64_t date = (change.day - weekdayOfFirst + 7) % 7 + 7 * (change.week - 1);
                const std::chrono::year_month_day_last last{
                    std::chrono::year(static_cast<int>(year)),
                    std::chrono::month_day_last(std::chrono::month(static_cast<unsigned>(change.month)))};
                const auto length = static_cast<std::int64_t>(static_cast<unsigned>(last.day()));
                while (date >= length) date -= 7;
                day = first + date;
                break;
            }
        }
        return day * 86400 + change.time;
    };
    const std::int64_t standardLocal = seconds + rule.standardOffset;
    const std::int64_t year =
        static_cast<int>(std::chrono::year_month_day(
                             std::chrono::sys_days(std::chrono::days(zoneFloorDivide(standardLocal, 86400))))
                             .year());
    // The start is in standard time, the end in daylight time.
    const std::int64_t start = changeAt(rule.start, year) - rule.standardOffset;
    const std::int64_t end = changeAt(rule.end, year) - *rule.daylightOffset;
    const bool daylight =
        start < end ? (seconds >= start && seconds < end) : !(seconds >= end && seconds < start);
    return daylight ? *rule.daylightOffset : rule.standardOffset;
}

std::optional<QMTimeZoneRules> QMTimeZoneRules::parse(std::string_view file) {
    if (file.size() > kMaximumFileBytes) return std::nullopt;
    ZoneFileReader reader(file);
    char version = 0;
    ZoneFileCounts counts;
    if (!readZoneFileHeader(reader, version, counts)) return std::nullopt;
    std::size_t timeBytes = 4;
    if (version != '\0') {
        // The first block, with 32-bit times, is for older readers.
        const std::uint64_t first = std::uint64_t{counts.times} * 5 + std::uint64_t{counts.types} * 6 +
                                    counts.chars + std::uint64_t{counts.leaps} * 8 + counts.isStd +
                                    counts.isUt;
        char again = 0;
        if (!reader.skip(first) || !readZoneFileHeader(reader, again, counts) || again != version)
            return std::nullopt;
        timeBytes = 8;
    }
    QMTimeZoneRules rules;
    rules.transitions_.resize(counts.times);
    for (auto& at : rules.transitions_) {
        if (!reader.bigEndian(timeBytes, at)) return std::nullopt;
    }
    if (!std::is_sorted(rules.transitions_.begin(), rules.transitions_.end()) ||
        std::adjacent_find(rules.transitions_.begin(), rules.transitions_.end()) != rules.transitions_.end())
        return std::nullopt;
    rules.transitionTypes_.resize(counts.times);
    for (auto& type : rules.transitionTypes_) {
        std::uint32_t index = 0;
        if (!reader.bigEndian(1, index) || index >= counts.types) return std::nullopt;
        type = static_cast<std::uint8_t>(index);
    }
    rules.typeOffsets_.resize(counts.types);
    for (auto& offset : rules.typeOffsets_) {
        std::int64_t value = 0;
        std::uint32_t ignored = 0;
        if (!reader.bigEndian(4, value) || !reader.bigEndian(1, ignored) || !reader.bigEndian(1, ignored))
            return std::nullopt;
        if (value < -kLargestZoneOffset || value > kLargestZoneOffset) return std::nullopt;
        offset = static_cast<std::int32_t>(value);
    }
    // Abbreviations, leap seconds and the standard and UT indicators say
    // nothing about the offsets.
    if (!reader.skip(std::uint64_t{counts.chars} + std::uint64_t{counts.leaps} * (timeBytes + 4) +
                     counts.isStd + counts.isUt))
        return std::nullopt;
    if (version != '\0') {
        const std::string_view rest = reader.rest();
        if (rest.size() < 2 || rest.front() != '\n') return std::nullopt;
        const std::size_t close = rest.find('\n', 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view footer = rest.substr(1, close - 1);
        if (!footer.empty()) {
            rules.rule_ = parseRule(footer);
            if (!rules.rule_) return std::nullopt;
        }
    }
    return rules;
}

std::optional<std::string> QMTimeZoneRules::systemZoneName() {
    const std::string link = systemPath("/etc/localtime");
    char target[1024];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        const std::string_view text(target, static_cast<std::size_t>(length));
        constexpr std::string_view kFolder = "zoneinfo/";
        const std::size_t at = text.rfind(kFolder);
        if (at != std::string_view::npos) {
            const std::string_view name = text.substr(at + kFolder.size());
            if (acceptableZoneName(name)) return std::string(name);
        }
        return std::nullopt;
    }
    auto named = readZoneFileBounded(systemPath("/etc/timezone"), kLongestZoneName + 2);
    if (!named) return std::nullopt;
    while (!named->empty() && (named->back() == '\n' || named->back() == ' ')) named->pop_back();
    if (!acceptableZoneName(*named)) return std::nullopt;
    return named;
}

QMTimeZoneRules QMTimeZoneRules::system() {
    const auto name = systemZoneName();
    if (!name) return {};
    const auto file = readZoneFileBounded(systemPath("/usr/share/zoneinfo/" + *name), kMaximumFileBytes);
    if (!file) return {};
    return parse(*file).value_or(QMTimeZoneRules());
}

std::int64_t QMTimeZoneRules::offsetAtSeconds(std::int64_t seconds) const {
    if (transitions_.empty() || seconds < transitions_.front()) {
        if (transitions_.empty() && rule_) return ruleOffset(*rule_, seconds);
        return typeOffsets_.front();
    }
    if (seconds >= transitions_.back() && rule_) return ruleOffset(*rule_, seconds);
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), seconds);
    return typeOffsets_[transitionTypes_[static_cast<std::size_t>(after - transitions_.begin()) - 1]];
}

std::chrono::seconds QMTimeZoneRules::offsetAt(TimePoint time) const {
    return std::chrono::seconds(
        offsetAtSeconds(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count()));
}

std::int64_t QMTimeZoneRules::localDay(TimePoint time) const {
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return zoneFloorDivide(seconds + offsetAtSeconds(seconds), 86400);
}

std::string QMTimeZoneRules::format(TimePoint time) const {
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    const std::int64_t local = seconds + offsetAtSeconds(seconds);
    const std::int64_t day = zoneFloorDivide(local, 86400);
    const std::int64_t ofDay = local - day * 86400;
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(ofDay / 3600), static_cast<int>(ofDay / 60 % 60),
                  static_cast<int>(ofDay % 60));
    return text;
}

}  // namespace qm
