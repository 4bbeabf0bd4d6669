#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Random passwords for the product's own administrator account, and the
// compliance check that decides whether a stored password must be replaced.
class QMPasswordGenerator {
  public:
    QMPasswordGenerator() = delete;

    static constexpr std::int64_t minimumPasswordLength = 15;
    static constexpr std::int64_t maximumPasswordLength = 64;

    // A password of `passwordLength` characters (clamped to 15…64) drawn from
    // the system's secure random generator. It always passes
    // isPasswordMeetCompliancyRequirements: a draw that would not is drawn
    // again, so the account's password is never replaced over and over.
    static std::string generateRandomPassword(std::int64_t passwordLength);

    // True for 15 to 64 characters with at least two upper-case letters, two
    // digits and two special characters.
    static bool isPasswordMeetCompliancyRequirements(std::string_view password);
};

}  // namespace qm
