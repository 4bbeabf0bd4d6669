/*
 * Turns a maintenance record into the entry a row is built from, and lets entries be compared and
 * hashed. make asks textFor for the type's sentence first and gives no entry when there is none,
 * so the switch also decides which types can be listed. Equality and hash both work from the one
 * field list given to QMRecordFields, so that the two stay in agreement.
 */
#include "ui-agent/MaintenanceModeViewData.h"

#include <functional>
#include <tuple>

#include "shared/models/QMRecord.h"

namespace qm {

// Declared ahead of operator== and hashValue, since a specialisation has to be known before the
// first use that needs it. endedByUser is among the fields, so hiding an entry makes it unequal to
// a copy taken earlier.
template <>
struct QMRecordFields<uiagent::MaintenanceModeViewData> {
    using V = uiagent::MaintenanceModeViewData;
    static bool sameDate(const V::Date& a, const V::Date& b) { return a == b; }
    // Hashes the tick count, so dates that sameDate finds equal also hash alike.
    static std::size_t dateHash(const V::Date& date) {
        return std::hash<V::Date::rep>{}(date.time_since_epoch().count());
    }
    static constexpr auto list = std::tuple{
        field(&V::id),
        field(&V::type),
        field(&V::text),
        field(&V::startDate).comparedBy(&sameDate, &dateHash),
        field(&V::endDate).comparedBy(&sameDate, &dateHash),
        field(&V::endedByUser),
    };
};

}  // namespace qm

namespace qm::uiagent {

// The row's view matches these sentences by their start and by the ending " is temporarily
// enabled" to keep a name such as "Learning Mode" on one line. A sentence worded otherwise is
// shown as it is, with ordinary line breaks.
std::optional<std::string> MaintenanceModeViewData::textFor(QMMaintenanceType type) {
    switch (type) {
        case QMMaintenanceType::applicationMonitorOnly:
            return "Quillmark Application Control Monitor Only is temporarily enabled";
        case QMMaintenanceType::installation:
            return "Quillmark Application Control Installation Mode is temporarily enabled";
        case QMMaintenanceType::learning:
            return "Quillmark Application Control Learning Mode is temporarily enabled";
        case QMMaintenanceType::elevation:
            return "Quillmark Elevation mode is temporarily enabled";
        case QMMaintenanceType::learningHashOnly:
            return "Quillmark Application Control Learning Hash Only mode is temporarily enabled";
        case QMMaintenanceType::isolation:
            return "Quillmark Isolation is temporarily enabled";
        case QMMaintenanceType::lockdown:
            return "Quillmark Lockdown is temporarily enabled";
        case QMMaintenanceType::storageMonitorOnly:
            return "Quillmark Storage Control Monitor Only is temporarily enabled";
        case QMMaintenanceType::networkMonitorOnly:
        case QMMaintenanceType::unknown:
            return std::nullopt;
    }
    // Reached only by a value that is none of the enumerators above, such as a number cast to the
    // type.
    return std::nullopt;
}

std::optional<MaintenanceModeViewData> MaintenanceModeViewData::make(const MaintenanceMode& maintenanceMode,
                                                                     Date now) {
    auto text = textFor(maintenanceMode.type);
    if (!text) return std::nullopt;
    // endedByUser keeps its default of false, so a new entry starts out visible.
    MaintenanceModeViewData data;
    data.id = maintenanceMode.maintenanceId;
    data.type = maintenanceMode.type;
    data.text = std::move(*text);
    if (maintenanceMode.startDate && maintenanceMode.endDate) {
        data.startDate = *maintenanceMode.startDate;
        data.endDate = *maintenanceMode.endDate;
    } else {
        data.startDate = now;
        data.endDate = now;
    }
    return data;
}

bool MaintenanceModeViewData::operator==(const MaintenanceModeViewData& other) const {
    return recordEqual(*this, other);
}

std::size_t MaintenanceModeViewData::hashValue() const {
    return recordHash(*this);
}

}  // namespace qm::uiagent
