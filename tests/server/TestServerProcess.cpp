/*
 * Runs the test server program as a child process and drives it over HTTP. The constructor makes
 * certificates if HTTPS is wanted, starts the program with pipes on its standard input and output,
 * and reads the ports from its first line. Calls that change or read the server then go to the
 * /_control/ paths on the HTTP port and throw when the answer is not 200. stop(), run by the
 * destructor or a failing constructor, ends the child and reaps it.
 */
#include "tests/server/TestServerProcess.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/root/Base64.h"
#include "tests/server/TestCertificateAuthority.h"
#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace qm::test {

namespace {

std::string programPath() {
    if (const char* path = std::getenv("QM_TEST_SERVER")) return path;
    return QM_TEST_SERVER_PROGRAM;
}

// Each poll gets only the time left to one fixed deadline, so a child that writes slowly cannot
// stretch the bound. A timeout or an interrupted poll returns to the check at the top.
std::string readLine(int fd, std::chrono::milliseconds bound) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the test server did not start in time");
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t count = read(fd, &c, 1);
        if (count <= 0) throw std::runtime_error("the test server exited before it listened");
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

// Header names ignore case, so authkey finds AuthKey; of a repeated header the first recorded
// value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [headerName, value] : headers)
        if (headerName.size() == name.size() && strncasecmp(headerName.data(), name.data(), name.size()) == 0)
            return value;
    return std::nullopt;
}

// Members are destroyed in reverse order, so the authority goes before the directory that holds
// its files. authority is null without HTTPS.
struct TestServerProcess::Folder {
    TemporaryDirectory directory;
    std::unique_ptr<TestCertificateAuthority> authority;
};

TestServerProcess::TestServerProcess() : TestServerProcess(Options{}) {}

TestServerProcess::TestServerProcess(Options options) : folder_(std::make_unique<Folder>()) {
    std::vector<std::string> arguments{programPath()};
    if (options.https) {
        folder_->authority = std::make_unique<TestCertificateAuthority>(folder_->directory.path(), "server");
        const auto files = folder_->authority->issueServerCertificate("server");
        arguments.insert(arguments.end(),
                         {"--cert", files.certificateFile.string(), "--key", files.keyFile.string()});
    }

    int input[2], output[2];
    // Close-on-exec leaves the child only the two ends made by dup2 below. If it also inherited
    // the write end of its own input, closing input_ would not end that input.
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    UniqueFd childInput(input[0]);
    // Held open for the server's whole life, as the program stops when its standard input closes,
    // also when this process dies.
    input_.reset(input[1]);
    if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    UniqueFd fromChild(output[0]);
    UniqueFd childOutput(output[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers lead into arguments, which must not change before posix_spawn returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    childInput.reset();
    // With the parent's copy of the write end closed, readLine() sees the end of input when the
    // child dies, rather than waiting out its 30 seconds.
    childOutput.reset();
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    std::string line;
    try {
        line = readLine(fromChild.get(), std::chrono::seconds(30));
    } catch (...) {
        input_.reset();
        // The child has not reported its ports, so it gets no time to wind down; waitpid() keeps
        // it from staying a zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    fromChild.reset();
    try {
        const auto ports = nlohmann::json::parse(line);
        httpPort_ = ports.at("http").get<int>();
        httpsPort_ = ports.at("https").get<int>();
        if (!options.stateJson.empty()) loadState(options.stateJson);
    } catch (...) {
        // No destructor runs for an object whose constructor throws: the
        // server is stopped and reaped here, or it would outlive its owner.
        stop();
        throw;
    }
}

TestServerProcess::~TestServerProcess() {
    stop();
}

void TestServerProcess::stop() {
    if (pid_ < 0) return;
    input_.reset();
    kill(pid_, SIGTERM);
    // A server that does not wind down in good time is killed, so a stuck
    // handler can never hang the test that started it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The system may reuse the id of a reaped child, and a later kill() would then hit another
    // process.
    pid_ = -1;
}

std::string TestServerProcess::httpBaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + "/";
}
std::string TestServerProcess::httpsBaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + "/";
}

// Empty without HTTPS. The file lives no longer than this object, which owns the folder.
std::filesystem::path TestServerProcess::caFile() const {
    return folder_->authority ? folder_->authority->certificateFile() : std::filesystem::path();
}

namespace {

// A client of the control channel, patient enough for a loaded machine.
httplib::Client controlClient(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(30));
    client.set_read_timeout(std::chrono::seconds(60));
    client.set_write_timeout(std::chrono::seconds(60));
    return client;
}

}  // namespace

void TestServerProcess::control(const std::string& path, const std::string& body) const {
    httplib::Client client = controlClient(httpPort_);
    const auto result = client.Post(path, body, "application/json");
    if (!result || result->status != 200)
        throw std::runtime_error("the test server refused " + path + (result ? ": " + result->body : ""));
}

void TestServerProcess::loadState(const std::string& json) {
    control("/_control/state", json);
}

void TestServerProcess::script(const std::string& json) {
    auto entries = nlohmann::json::parse(json);
    // The server walks an array of entries, so a single object such as {"status": 500} is wrapped
    // as [{"status": 500}].
    if (!entries.is_array()) entries = nlohmann::json::array({entries});
    control("/_control/script", entries.dump());
}

void TestServerProcess::scriptAnswer(const std::string& endpoint, int status, const std::string& body,
                                     int times) {
    // Base64 carries bytes that are not valid UTF-8, which a JSON string cannot.
    nlohmann::json entry{{"status", status}, {"bodyBase64", base64Encode(body)}, {"times", times}};
    // The key is left out for an empty name, because an entry with "endpoint": "" would match only
    // paths that no endpoint owns.
    if (!endpoint.empty()) entry["endpoint"] = endpoint;
    control("/_control/script", nlohmann::json::array({entry}).dump());
}

void TestServerProcess::reset() {
    control("/_control/reset", "{}");
}

std::vector<RecordedRequest> TestServerProcess::requests() const {
    httplib::Client client = controlClient(httpPort_);
    const auto result = client.Get("/_control/requests");
    if (!result || result->status != 200)
        throw std::runtime_error("the test server did not list its requests");
    std::vector<RecordedRequest> requests;
    for (const auto& entry : nlohmann::json::parse(result->body)) {
        RecordedRequest request;
        request.method = entry.at("method");
        request.path = entry.at("path");
        request.query = entry.at("query");
        request.endpoint = entry.at("endpoint");
        for (const auto& header : entry.at("headers"))
            request.headers.emplace_back(header.at(0), header.at(1));
        auto body = base64DecodeText(entry.at("bodyBase64").get<std::string>());
        if (!body) throw std::invalid_argument("not base64");
        request.body = std::move(*body);
        request.receivedAt = std::chrono::system_clock::time_point(
            std::chrono::microseconds(entry.value("receivedAtMicros", int64_t{0})));
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<RecordedRequest> TestServerProcess::waitForRequests(size_t count,
                                                                std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto received = requests();
        // Checked after a fetch, so the record is read at least once even with a zero bound. When
        // time runs out, the list returned may be shorter than count. The count covers the whole
        // record since the last reset, not just requests that arrive during the wait.
        if (received.size() >= count || std::chrono::steady_clock::now() >= deadline) return received;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qm::test
