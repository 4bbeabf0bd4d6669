#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/root/ProcessWide.h"

// The system's rights database: a SQLite file under the system root whose
// rights are read and written through calls shaped like the platform's
// authorization services, and which the direct editor of rule delegates may
// open itself. A right set with class "rule" is stored as a rule-class row
// with its delegates, and reading it rebuilds the "rule" list from them, so
// a direct edit of the delegates shows through the calls.
namespace qm {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
// The right does not exist (the platform reports a denial).
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;

struct AuthorizationValue;
using AuthorizationArray = std::vector<AuthorizationValue>;
using AuthorizationDictionary = std::map<std::string, AuthorizationValue>;

// One value of a right's definition, as a property list holds it. Booleans
// stay apart from integers: `true` and 1 are different values.
struct AuthorizationValue {
    using Value =
        std::variant<bool, std::int64_t, double, std::string, AuthorizationArray, AuthorizationDictionary>;
    Value value;

    AuthorizationValue() : value(false) {}
    AuthorizationValue(bool v) : value(v) {}
    AuthorizationValue(int v) : value(static_cast<std::int64_t>(v)) {}
    AuthorizationValue(std::int64_t v) : value(v) {}
    AuthorizationValue(double v) : value(v) {}
    AuthorizationValue(const char* v) : value(std::string(v)) {}
    AuthorizationValue(std::string v) : value(std::move(v)) {}
    AuthorizationValue(AuthorizationArray v) : value(std::move(v)) {}
    AuthorizationValue(AuthorizationDictionary v) : value(std::move(v)) {}

    bool operator==(const AuthorizationValue&) const = default;
};

// The handle every write passes; made by SFAuthorization.
struct AuthorizationOpaqueRef;
using AuthorizationRef = const AuthorizationOpaqueRef*;

class SFAuthorization {
  public:
    // A new authorization, or none when the platform cannot make one.
    static std::shared_ptr<SFAuthorization> authorization();
    ~SFAuthorization();
    SFAuthorization(const SFAuthorization&) = delete;
    SFAuthorization& operator=(const SFAuthorization&) = delete;

    AuthorizationRef authorizationRef() const { return ref_; }

  private:
    SFAuthorization();
    AuthorizationRef ref_;
};

// The definition of a right, or errAuthorizationDenied when there is none.
OSStatus AuthorizationRightGet(const char* rightName,
                               std::optional<AuthorizationDictionary>* rightDefinition);
// Creates or replaces a right. A "rule" class definition names rules that
// must exist; an unknown one fails with errAuthorizationInternal and changes
// nothing. The description key, bundle and locale table are accepted and
// ignored.
OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                               const AuthorizationDictionary& rightDefinition, const char* descriptionKey,
                               const void* bundle, const char* localeTableName);
OSStatus AuthorizationRightRemove(AuthorizationRef authorization, const char* rightName);

// The rights database file and the default rights it is seeded from.
std::string authorizationDatabasePath();
std::string defaultRightsPath();

// Puts every right back to the default rights file's definitions, as the
// system's reset of the rights database does; rights the file does not name
// are gone afterwards, and so is a right whose definition cannot be read
// (with a line in the system log). False, the database unchanged, when it
// cannot be rewritten or the file yields no right at all.
bool resetAuthorizationDatabase();

// A dictionary as the text of an XML property list (booleans stay booleans):
// the form of the default rights file.
std::string authorizationPropertyListXML(const AuthorizationDictionary& dictionary);

// When users last authenticated as administrators: the platform's
// authorization host records each such authentication, and a root process
// asks about a user it serves instead of taking the user's word for it. The
// record lives in the rights database, which only root can write.
OSStatus AuthorizationRecordAdministratorAuthentication(uid_t uid,
                                                        std::chrono::system_clock::time_point when);
// None when the user never authenticated as an administrator or the record
// cannot be read.
std::optional<std::chrono::system_clock::time_point> AuthorizationLastAdministratorAuthentication(uid_t uid);

// What the calls above report to a test before they act: a status other than
// errAuthorizationSuccess makes the call fail with it and change nothing.
class AuthorizationServicesHooks {
  public:
    enum class Call { create, rightGet, rightSet, rightRemove };
    virtual ~AuthorizationServicesHooks() = default;
    virtual OSStatus willCall(Call call, const std::string& rightName) = 0;
};

// Test seam: the hooks in force for the lifetime of the object; none by default.
class ScopedAuthorizationServicesHooks : public ProcessWide<AuthorizationServicesHooks>::Scoped {
  public:
    explicit ScopedAuthorizationServicesHooks(std::shared_ptr<AuthorizationServicesHooks> hooks);
};

}  // namespace qm
