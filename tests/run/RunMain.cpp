// qm-run [--keep-root] [--keep-running] [--exec FILE...]
//
// The agent's main road on this machine, without touching its system files:
// a fresh temporary system root laid out as an installation, the test
// management server over HTTPS with the sample state, the agent started
// under the root with its Endpoint Security feed on, then, once the agent
// has its application policies, the feed's answers for the sample files (or
// the files given), twice each. Everything started is stopped and the root
// removed at the end, also on Ctrl-C or SIGTERM; a failure says why and
// keeps the root. --keep-running leaves the agent and the server up, for the
// feed to be run again by hand, until Ctrl-C.
#include <iostream>

#include "tests/run/RunRoad.h"
#include "tests/run/StopSignals.h"

int main(int argc, char** argv) {
    auto options = qm::test::parseRoadArguments(argc, argv, std::cerr);
    if (!options) return 2;
    // A stop signal only marks the run interrupted: the waits give up, and
    // the run is taken down in order.
    const qm::test::StopSignals stops;
    options->interruptFd = stops.fd();
    return qm::test::runRoad(*options, std::cout, std::cerr);
}
