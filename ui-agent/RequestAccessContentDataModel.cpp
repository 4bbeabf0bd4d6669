/*
 * Puts the form's state back through the setters, so observers run once for each field that really
 * changes.
 */
#include "ui-agent/RequestAccessContentDataModel.h"

namespace qm::uiagent {

void RequestAccessContentDataModel::reset() {
    setRequestHeader("");
    setApplicationPath("");
    setIsAttachFileCopyCheckboxHidden(true);
    setIsLoginAsAdminButtonHidden(true);
    setIsEmailAddressValidated(true);
    setMessage("");
    setEmail("");
    setAttachFileCopy(false);
}

}  // namespace qm::uiagent
