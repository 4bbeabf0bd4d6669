// qm_test_server [--cert FILE --key FILE] [--state FILE]
//
// Serves the test management server on 127.0.0.1 and prints its ports as one
// JSON line ({"http": N, "https": M}) once it accepts connections. It stops
// when its standard input closes or on SIGTERM/SIGINT.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/server/TestManagementServer.h"

int main(int argc, char** argv) {
    qm::test::TestManagementServer::Options options;
    std::string stateFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--cert")
            options.certificateFile = argv[i + 1];
        else if (flag == "--key")
            options.keyFile = argv[i + 1];
        else if (flag == "--state")
            stateFile = argv[i + 1];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask
    signal(SIGPIPE, SIG_IGN);

    try {
        qm::test::TestManagementServer server(options);
        if (!stateFile.empty()) {
            std::ifstream in(stateFile);
            std::stringstream text;
            text << in.rdbuf();
            server.loadState(text.str());
        }
        std::printf("{\"http\": %d, \"https\": %d}\n", server.httpPort(), server.httpsPort());
        std::fflush(stdout);

        // Wait for the end of standard input or a stop signal.
        const int signalFd = [&] {
            int pipeFds[2];
            if (pipe(pipeFds) != 0) return -1;
            std::thread([signals, writeEnd = pipeFds[1]] {
                int received = 0;
                sigwait(&signals, &received);
                (void)!write(writeEnd, "x", 1);
            }).detach();
            return pipeFds[0];
        }();
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
        char buffer[256];
        for (;;) {
            if (poll(watched, 2, -1) < 0) continue;
            if (watched[1].revents) break;
            if (watched[0].revents) {
                if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "qm_test_server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
