#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm {

// Why a message got no reply. Each message gets exactly one of its reply and
// its proxy's error handler.
class XPCError : public Error {
  public:
    enum class Code {
        // The peer's end went away; the connection may be used again.
        interrupted,
        // The connection is over for good: invalidated, refused, or its peer gone.
        invalidated,
        // The receiver let its reply block go without calling it.
        replyDropped,
        // The selector or the values are not those of the protocol.
        invalidMessage,
        // Sent before the connection was activated.
        notActivated
    };

    explicit XPCError(Code code);
    Code code() const { return code_; }

  private:
    Code code_;
};

}  // namespace qm
