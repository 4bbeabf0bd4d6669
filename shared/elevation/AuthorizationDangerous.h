#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace qm {

// Edits the rule delegates of a right straight in the system's rights
// database, for the rights whose delegates the services will not change.
// Made, opened and used for one replacement; the connection closes with it.
class AuthorizationDangerous {
  public:
    // The system's rights database under the system root.
    AuthorizationDangerous();
    explicit AuthorizationDangerous(std::string authDbPath);
    ~AuthorizationDangerous();
    AuthorizationDangerous(const AuthorizationDangerous&) = delete;
    AuthorizationDangerous& operator=(const AuthorizationDangerous&) = delete;

    // Opens the existing file for reading and writing; never creates it.
    bool open();

    std::optional<std::int32_t> getRuleId(const std::string& name);
    bool addDelegate(std::int32_t ruleId, std::int32_t delegateId, std::int64_t order);
    bool removeDelegates(std::int32_t ruleId);
    bool updateRule(const std::string& name);
    // The right's delegates become exactly the rules in order, and its row a
    // rule-class row, all or nothing: any failed write leaves the database as
    // it was and gives false.
    bool replaceDelegates(const std::string& rightName, const std::vector<std::string>& ruleNames);

    const std::string& authDbPath() const { return authDbPath_; }

  private:
    std::string authDbPath_;
    sqlite3* db_ = nullptr;
};

}  // namespace qm
