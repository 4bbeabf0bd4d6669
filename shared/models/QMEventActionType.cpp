/*
 * Translates between the numeric and the text form of an event action, one switch for each
 * direction. The two enumerations list their cases in different orders, so a cast would mix them
 * up: baseline has the value 1 in QMEventActionType but 6 in QMEventActionTypeStr. The switches
 * must stay exact inverses of one another.
 */
#include "shared/models/QMEventActionType.h"

namespace qm {

QMEventActionTypeStr toEventActionTypeStr(QMEventActionType type) noexcept {
    using T = QMEventActionType;
    using S = QMEventActionTypeStr;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a case is added.
    switch (type) {
        case T::none:
            return S::none;
        case T::baseline:
            return S::baseline;
        case T::configuration:
            return S::configuration;
        case T::delete_:
            return S::deleteFile;
        case T::elevate:
            return S::elevation;
        case T::execute:
            return S::execute;
        case T::install:
            return S::installFile;
        case T::move:
            return S::moveFile;
        case T::network:
            return S::network;
        case T::newProcess:
            return S::newProcess;
        case T::read:
            return S::readFile;
        case T::uninstall:
            return S::uninstall;
        case T::write:
            return S::writeFile;
        case T::osEventLog:
            return S::osEventLog;
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return S::none;
}

QMEventActionType toEventActionType(QMEventActionTypeStr type) noexcept {
    using T = QMEventActionType;
    using S = QMEventActionTypeStr;
    switch (type) {
        case S::none:
            return T::none;
        case S::configuration:
            return T::configuration;
        case S::osEventLog:
            return T::osEventLog;
        case S::uninstall:
            return T::uninstall;
        case S::execute:
            return T::execute;
        case S::newProcess:
            return T::newProcess;
        case S::baseline:
            return T::baseline;
        case S::network:
            return T::network;
        case S::elevation:
            return T::elevate;
        case S::readFile:
            return T::read;
        case S::writeFile:
            return T::write;
        case S::deleteFile:
            return T::delete_;
        case S::moveFile:
            return T::move;
        case S::installFile:
            return T::install;
    }
    // As in the other direction, a value that is no enumerator becomes none instead of leaving the
    // function without a result.
    return T::none;
}

}  // namespace qm
