#pragma once

namespace qm::test {

// The test peer's modes (AgentTestPeerModes.cpp says each), from its words
// as a command line gives them: argv[1] is the mode. Returns the exit
// status; some modes run until the process is ended.
int runAgentTestPeer(int argc, char** argv);

}  // namespace qm::test
