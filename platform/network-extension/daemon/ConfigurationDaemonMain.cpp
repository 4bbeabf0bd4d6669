#include "platform/network-extension/NEConfigurationService.h"

int main() {
    return qm::ne::configurationServiceMain();
}
