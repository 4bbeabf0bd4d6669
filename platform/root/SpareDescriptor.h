#pragma once

#include "platform/root/UniqueFd.h"

namespace qm {

// A descriptor a listening thread keeps spare, so that when the process runs
// out of descriptors a peer waiting to be accepted can still be taken and
// let go. Without it the peer kept the socket readable: the thread polled
// and failed at once for as long as it lasted, a core's worth, and the peer
// waited for an answer that never came.
class SpareDescriptor {
  public:
    SpareDescriptor();

    // After an accept on `socket` failed with EMFILE or ENFILE: the spare
    // takes the peer, whose connection then ends, and is taken back. Should
    // that fail too, waits a moment before the caller tries again, or until
    // `wake` is readable.
    void turnAwayOnePeer(int socket, int wake);

  private:
    UniqueFd spare_;
};

}  // namespace qm
