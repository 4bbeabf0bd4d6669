/*
 * Builds a maintenance window from a check-in answer, a stored item or JSON, and answers whether
 * it is open or expired at a given moment. The first two sources parse the dates from the server's
 * texts, while JSON carries the dates under their own keys and they are read from there. One field
 * list drives the JSON form in both directions and equality too, so a new member has to be added
 * to it as well as to both conversions.
 */
#include "shared/models/MaintenanceMode.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"
#include "shared/models/QMServerDate.h"

namespace qm {

namespace {

using Date = MaintenanceMode::Date;

// 2001-01-01 00:00:00 UTC, the origin of the dates in the JSON form.
constexpr Date referenceDate{std::chrono::seconds(978'307'200)};

// A date of the JSON form. Beyond about 250 years from the origin a date no longer fits the clock's
// nanoseconds, so such a number is refused rather than wrapped.
struct ReferenceSeconds {
    // With the origin at 978,307,200 seconds after 1970, the largest date is 8,978,307,200
    // seconds, still below the roughly 9,223,372,036 that 64-bit nanoseconds can hold.
    static constexpr double limit = 8e9;
    double seconds = 0;

    static ReferenceSeconds fromJSONValue(const QMJSONValue& value) {
        return {value.floatingPoint(limit, "Double")};
    }
};

// Gives fractional seconds, negative before the origin: one minute after it is 60.0, and the start
// of 1970 is -978307200.0.
constexpr auto encodeDate = [](const Date& date) {
    return std::chrono::duration<double>(date - referenceDate).count();
};

constexpr auto decodeDate = [](const QMJSONObject& json, std::string_view key) -> std::optional<Date> {
    const auto value = json.optional<ReferenceSeconds>(key);
    if (!value) return std::nullopt;
    return referenceDate +
           std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(value->seconds));
};

}  // namespace

template <>
struct QMRecordFields<MaintenanceMode> {
    using M = MaintenanceMode;
    // The parsed dates are left out of equality, and the date texts stand for them there. A date
    // that went through a double may also come back slightly changed.
    static constexpr auto list = std::tuple{
        field("maintenanceId", &M::maintenanceId),
        field("computerId", &M::computerId),
        field("application", &M::application),
        field("addedBy", &M::addedBy),
        field("startDateString", &M::startDateString),
        field("endDateString", &M::endDateString),
        field("computerInstallDate", &M::computerInstallDate),
        field("users", &M::users),
        field("maintenanceTypeId", &M::maintenanceTypeId),
        field("startDate", &M::startDate).notCompared().encodedBy(encodeDate).decodedBy(decodeDate),
        field("endDate", &M::endDate).notCompared().encodedBy(encodeDate).decodedBy(decodeDate),
        field("permitEnd", &M::permitEnd),
        field("appliesToType", &M::appliesToType),
        field("type", &M::type),
    };
};

// The dates are parsed from this object's own texts, which works because the struct declares the
// texts before the dates and members are initialised in declaration order. Moving the dates above
// the texts would read strings not yet constructed.
MaintenanceMode::MaintenanceMode(const QMMaintenanceMode& maintenanceMode)
    : maintenanceId(maintenanceMode.maintenanceId),
      computerId(maintenanceMode.computerId),
      application(maintenanceMode.application),
      addedBy(maintenanceMode.addedBy.value_or("")),
      startDateString(maintenanceMode.startDate),
      endDateString(maintenanceMode.endDate),
      computerInstallDate(maintenanceMode.computerInstallDate),
      users(maintenanceMode.users),
      maintenanceTypeId(maintenanceMode.maintenanceTypeId),
      startDate(serverDate(startDateString)),
      endDate(serverDate(endDateString)),
      permitEnd(maintenanceMode.permitEnd),
      appliesToType(maintenanceMode.appliesToType),
      type(maintenanceMode.type) {}

std::optional<MaintenanceMode> MaintenanceMode::fromItem(const MaintenanceModeItem& item) {
    // Only absence is refused here; an empty text passes.
    if (!item.maintenanceId || !item.type || !item.startDate || !item.endDate || !item.computerId ||
        !item.application || !item.addedBy || !item.computerInstallDate)
        return std::nullopt;
    const auto type = fromRawValue<QMMaintenanceType>(*item.type);
    const auto appliesToType = fromRawValue<QMAppliesToType>(item.appliesToType);
    if (!type || !appliesToType) return std::nullopt;

    MaintenanceMode mode;
    mode.maintenanceId = *item.maintenanceId;
    mode.computerId = *item.computerId;
    mode.application = *item.application;
    mode.addedBy = *item.addedBy;
    mode.startDateString = *item.startDate;
    mode.endDateString = *item.endDate;
    mode.computerInstallDate = *item.computerInstallDate;
    // A user record without a name is skipped and does not reject the whole mode.
    for (const auto& user : item.users)
        if (user) mode.users.push_back(*user);
    mode.maintenanceTypeId = item.maintenanceTypeId;
    // A text that does not parse is no reason to refuse the item: the date stays absent and
    // isActive then treats the window as open.
    mode.startDate = serverDate(mode.startDateString);
    mode.endDate = serverDate(mode.endDateString);
    mode.permitEnd = item.permitEnd;
    mode.appliesToType = *appliesToType;
    mode.type = *type;
    return mode;
}

// One missing date is enough to make the window active. For a window from 10:00 to 12:00, 12:00
// sharp is active and a moment later is not.
bool MaintenanceMode::isActive(Date at) const {
    if (!startDate || !endDate) return true;
    return *startDate <= at && at <= *endDate;
}

// Looks at the end alone, so a window that has not started yet is not expired. With an absent
// start and a past end, this is false while isActive is true.
bool MaintenanceMode::isNotExpired(Date at) const {
    return !endDate || at <= *endDate;
}

bool MaintenanceMode::operator==(const MaintenanceMode& other) const {
    return recordEqual(*this, other);
}

std::string MaintenanceMode::description() const {
    std::string text = "Maintenance Mode: ID " + maintenanceId + ", type " + std::string(caseName(type)) +
                       ", end date " + endDateString + ", users [";
    // The separator goes before every user but the first, so an empty list prints as "users []".
    for (std::size_t index = 0; index < users.size(); ++index) {
        if (index > 0) text += ", ";
        text += '"' + users[index] + '"';
    }
    return text + "]";
}

MaintenanceMode MaintenanceMode::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, MaintenanceMode());
}

nlohmann::ordered_json MaintenanceMode::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
