#pragma once

#include <chrono>
#include <string>

namespace qm::uiagent {

// The count-down of one pop-up row: the row sets the present time at each
// tick and reads the text and the bar's fill from it.
class MaintenanceModeCounter {
  public:
    using Date = std::chrono::system_clock::time_point;

    MaintenanceModeCounter(Date startDate, Date endDate, Date currentTime);

    Date startDate;
    Date endDate;
    double duration;  // seconds, endDate - startDate
    Date currentTime;

    // Days, hours, minutes and seconds from currentTime to endDate as the
    // local calendar counts them (a day across a clock change is still one
    // day): "%02d:%02d:%02d:%02d" with days, "%02d:%02d:%02d" without.
    std::string countDownText() const;
    // 1 - (endDate - currentTime) / duration, from 0 at the start to 1 at
    // the end. A window of no length is full from the start: it is over.
    double progress() const;
};

}  // namespace qm::uiagent
