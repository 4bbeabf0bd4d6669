/*
 * Holds /dev/null open so that closing it frees one descriptor for accept4.
 */
#include "platform/root/SpareDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace qm {

namespace {

UniqueFd openSpare() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

SpareDescriptor::SpareDescriptor() : spare_(openSpare()) {}

void SpareDescriptor::turnAwayOnePeer(int socket, int wake) {
    spare_.reset();
    // The temporary closes the peer when this statement ends, freeing its descriptor for
    // openSpare.
    const bool turnedAway = UniqueFd(::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
    spare_ = openSpare();
    if (turnedAway) return;
    // Only polled, never read here, so `wake` stays readable for the caller.
    pollfd woken{wake, POLLIN, 0};
    ::poll(&woken, 1, 100);
}

}  // namespace qm
