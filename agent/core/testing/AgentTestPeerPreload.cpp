// The test peer preloaded into a program (LD_PRELOAD), as any user can do
// with a program he starts: it runs instead of the program's own main, with
// the program's executable, and speaks to the agent for it.
//
//   QM_TEST_PEER_ARGUMENTS   the words of the test peer's command line after
//                            its name, each ended by a newline
//
// The start is taken over where the C library calls main, after every
// library's and the program's own initializers ran; without the setting the
// program runs as it would.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/testing/AgentTestPeerModes.h"

namespace {

using Main = int (*)(int, char**, char**);
using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

Main programMain = nullptr;

int speakForTheProgram(int argc, char** argv, char** environment) {
    const char* words = std::getenv("QM_TEST_PEER_ARGUMENTS");
    if (!words) return programMain(argc, argv, environment);
    std::vector<std::string> list{argc > 0 ? argv[0] : "qm_agent_test_peer"};
    std::istringstream lines(words);
    for (std::string word; std::getline(lines, word);) list.push_back(word);
    std::vector<char*> arguments;
    for (auto& word : list) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const int status = qm::test::runAgentTestPeer(static_cast<int>(list.size()), arguments.data());
    std::cout.flush();
    // The program's own ends are not this peer's to run.
    _exit(status);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __libc_start_main(Main main, int argc, char** argv,
                                                                        void (*init)(), void (*fini)(),
                                                                        void (*rtldFini)(), void* stackEnd) {
    const auto start = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    programMain = main;
    return start(speakForTheProgram, argc, argv, init, fini, rtldFini, stackEnd);
}
