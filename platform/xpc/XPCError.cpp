/*
 * Turns each error code into a fixed sentence, passed to the base class as its message, and keeps
 * the code beside it.
 */
#include "platform/xpc/XPCError.h"

namespace qm {
namespace {

const char* describe(XPCError::Code code) {
    switch (code) {
        case XPCError::Code::interrupted:
            return "The connection was interrupted.";
        case XPCError::Code::invalidated:
            return "The connection was invalidated.";
        case XPCError::Code::replyDropped:
            return "The receiver did not reply to the message.";
        case XPCError::Code::invalidMessage:
            return "The message is not part of the protocol.";
        case XPCError::Code::notActivated:
            return "The connection was not activated.";
    }
    // Reached only by a value outside the enumerators; each named code returns above.
    return "Unknown message error.";
}

}  // namespace

XPCError::XPCError(Code code) : Error(describe(code)), code_(code) {}

}  // namespace qm
