#include "platform/security/authorization/AuthorizationEngine.h"

int main() {
    return qm::authorizationEngineMain();
}
