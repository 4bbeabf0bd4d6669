// What the system's "security authorizationdb reset" does to the stand-in:
// run by a test's stand-in shell under the test's system root.
#include "platform/security/authorization/AuthorizationServices.h"

int main() {
    return qm::resetAuthorizationDatabase() ? 0 : 1;
}
