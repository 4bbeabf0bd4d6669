#pragma once

#include <memory>
#include <string>

namespace qm::test {

// The test double of the management server's API as the programs see it.
// It listens on 127.0.0.1 (plain HTTP, and HTTPS when given a certificate),
// answers every endpoint from an in-memory state, records every request and
// plays answers a test scripted. A test talks to it over /_control/ on the
// HTTP port (see TestServerProcess.h); the answers and state are JSON:
//
// state: {"<endpoint>": <answer>, ..., "authKeys": {"<computer id>": "<key>"}}
//   An answer that is a JSON string is sent as it is, any other JSON value
//   as its JSON text; endpoints missing from the state give their default.
//   With "authKeys", requests to the API endpoints must carry a listed
//   computer id and its key, or are answered 401 with "\"unauthorized\"".
// script entry: {"endpoint": "<endpoint>" (any when missing), "status": 500,
//   "body": "..." or "bodyBase64": "...", "delayMs": 100, "times": 1}
//   Entries are used in order; each answers `times` matching requests
//   ("fail the next N"); a missing status or body is the normal one.
class TestManagementServer {
  public:
    struct Options {
        std::string certificateFile;  // PEM; HTTPS only when both are set
        std::string keyFile;
    };
    explicit TestManagementServer(Options options);
    ~TestManagementServer();
    TestManagementServer(const TestManagementServer&) = delete;
    TestManagementServer& operator=(const TestManagementServer&) = delete;

    int httpPort() const;
    int httpsPort() const;  // 0 without HTTPS

    // Replaces the state with a JSON document.
    void loadState(const std::string& json);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
