#pragma once

#include <memory>

#include <unicode/timezone.h>

namespace qm {

// The machine's time zone as the process sees it now (TZ, else the system
// setting). The calendar library's own detection is not thread safe; every
// detection in the process goes through this one, which is.
std::unique_ptr<icu::TimeZone> hostTimeZone();

}  // namespace qm
