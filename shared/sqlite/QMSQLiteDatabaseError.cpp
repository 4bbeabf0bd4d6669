/*
 * Builds the error's full text from a prefix chosen by its kind, and keeps the kind and the bare
 * message beside it.
 */
#include "shared/sqlite/QMSQLiteDatabaseError.h"

namespace qm {
namespace {

const char* prefixOf(QMSQLiteDatabaseError::Kind kind) {
    switch (kind) {
        case QMSQLiteDatabaseError::Kind::initError:
            return "Error initializing db. ";
        case QMSQLiteDatabaseError::Kind::execError:
            return "Error executing query. ";
        case QMSQLiteDatabaseError::Kind::prepareError:
            return "Error preparing query. ";
    }
    return "";
}

}  // namespace

// The base class is initialised first, so it reads `message` before the member initialiser moves
// it away.
QMSQLiteDatabaseError::QMSQLiteDatabaseError(Kind kind, std::string message)
    : Error(prefixOf(kind) + message), kind_(kind), message_(std::move(message)) {}

}  // namespace qm
