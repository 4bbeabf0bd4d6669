#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm::test {

// One request as the test server received it. Header order is not kept by
// the server (use RawHttpCapture where order matters).
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;     // raw, without "?"
    std::string endpoint;  // the endpoint's name, empty when none matched
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When the server had read it whole, by the system clock (which every
    // process of a run shares): for measures across programs.
    std::chrono::system_clock::time_point receivedAt;

    // The value of a header (name compared without case), none when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// Starts the test management server program (qm_test_server) on free ports
// and stops it on destruction. With HTTPS it first makes a certificate
// authority and a server certificate for 127.0.0.1 in a folder of its own.
class TestServerProcess {
  public:
    struct Options {
        bool https = false;
        std::string stateJson;  // loaded before the first request when set

        static Options withHttps() {
            Options options;
            options.https = true;
            return options;
        }
    };
    TestServerProcess();
    explicit TestServerProcess(Options options);
    ~TestServerProcess();
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }
    // "http://127.0.0.1:<port>/" and "https://127.0.0.1:<port>/".
    std::string httpBaseUrl() const;
    std::string httpsBaseUrl() const;
    // The authority that signed the HTTPS certificate.
    std::filesystem::path caFile() const;

    // Replaces the server's state (see TestManagementServer.h for its form).
    void loadState(const std::string& json);
    // Appends script entries: one JSON object or an array of them.
    void script(const std::string& json);
    // Scripts the next `times` answers of an endpoint (any endpoint when empty).
    void scriptAnswer(const std::string& endpoint, int status, const std::string& body, int times = 1);
    // Every request so far, in the order received.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests arrived (at most `bound`).
    std::vector<RecordedRequest> waitForRequests(
        size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Forgets the requests and the script; the state stays.
    void reset();
    // Stops the server and reaps it; nothing when none runs. Its address
    // then answers nobody, as a server out of reach.
    void stop();

  private:
    void control(const std::string& path, const std::string& body) const;

    struct Folder;
    std::unique_ptr<Folder> folder_;
    pid_t pid_ = -1;
    UniqueFd input_;  // the server's standard input; closing it stops the server
    int httpPort_ = 0;
    int httpsPort_ = 0;
};

}  // namespace qm::test
