/*
 * Runs an HTTP server, and an HTTPS one when given a certificate, that answer from a fixed
 * endpoint table. A single handler takes each request: on the HTTP port, paths under /_control/
 * read or change the shared data, while other requests are recorded, matched to a scripted entry
 * and answered from the state or a default. One mutex guards state, script and record, because
 * httplib runs handlers on several threads. The constructor binds the ports before the serving
 * threads start, and the destructor wakes delayed answers before it stops the servers and joins
 * those threads.
 */
#include "tests/server/TestManagementServer.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/root/Base64.h"

namespace qm::test {

namespace {

using nlohmann::json;

enum class Match { exact, prefix };

struct Endpoint {
    const char* name;
    const char* method;
    const char* path;
    Match match;
    bool identified;  // carries the computer id and key
};

// Every endpoint of the API with where its answer comes from. The update
// download, upload and authorization hosts live on other servers in a real
// deployment; here they share the one test server.
const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> table = {
        {"registerComputer", "GET", "/registercomputer.ashx", Match::exact, false},
        {"eventUpload", "POST", "/api/MacServiceQuillmarkItems/Upload", Match::exact, true},
        {"checkin", "POST", "/api/MacCheckin", Match::exact, true},
        {"authorizationHosts", "GET", "/api/networkaccesspolicy/getauthorizationhosts", Match::exact, true},
        {"nacPreAuthorization", "POST", "/nac", Match::prefix, false},
        {"networkAccessPolicies", "GET", "/API/NetworkAccessPolicy", Match::exact, true},
        {"storagePolicies", "GET", "/getstoragepolicyjson.ashx", Match::exact, true},
        {"applicationPolicies", "GET", "/api/MacPolicy", Match::exact, true},
        {"applicationFilesForOrg", "GET", "/mac/MacApplicationFiles/GetByOrgId/", Match::exact, true},
        {"builtInApplicationPackages", "POST", "/api/ServiceApplicationFiles/GetByAppId/", Match::exact,
         true},
        {"applicationPackages", "POST", "/mac/MacApplicationFiles/GetByAppId/", Match::exact, true},
        {"applicationVersions", "GET", "/api/ServiceApplicationFiles/ApplicationVersionsGet/", Match::exact,
         true},
        {"updateDownload", "GET", "/repository/mac/", Match::prefix, false},
        {"upload", "POST", "/upload.ashx", Match::exact, false},
        {"updateCheck", "GET", "/api/GetFileSha256", Match::exact, false},
        {"permissionRequest", "POST", "/api/Request/Approval", Match::exact, true},
        {"trayQueue", "GET", "/api/TrayPushNotification/GetTrayQueue/", Match::prefix, true},
        {"trayReceived", "PATCH", "/api/TrayPushNotification/UpdateLastTrayReceived/", Match::prefix, true},
        {"endMaintenanceMode", "GET", "/api/maintenancemode", Match::exact, true},
        {"baselineScanExcludedPaths", "GET", "/api/Mac/BaselineScanList", Match::exact, true},
        {"serviceTags", "GET", "/api/ServiceTag", Match::exact, true},
        {"configurations", "GET", "/api/Configuration", Match::exact, true},
        {"reportServiceError", "POST", "/reporterrorjson.ashx", Match::exact, true},
        {"elevationRules", "GET", "/api/ElevationRules", Match::exact, true},
    };
    return table;
}

// What an endpoint answers when the state does not say.
const json& defaultAnswers() {
    static const json answers = {
        {"registerComputer", "ComputerId:test-computer\r\nAuthKey:test-key"},
        {"eventUpload", ""},
        {"checkin", json::object()},
        {"nacPreAuthorization", ""},
        {"updateDownload", ""},
        {"upload", ""},
        {"updateCheck", ""},
        {"permissionRequest", {{"approvalRequestId", "request-1"}, {"isBuiltIn", false}}},
        {"trayReceived", "true"},
        {"endMaintenanceMode", ""},
        {"reportServiceError", ""},
        {"elevationRules", ""},
    };
    return answers;
}

const Endpoint* findEndpoint(const std::string& method, const std::string& path) {
    for (const auto& endpoint : endpoints()) {
        if (method != endpoint.method) continue;
        // rfind(..., 0) tests position 0 only, so /repository/mac/quillmark.app.zip matches
        // updateDownload, while /api/MacPolicy/ with its extra slash matches nothing.
        if (endpoint.match == Match::exact ? path == endpoint.path : path.rfind(endpoint.path, 0) == 0)
            return &endpoint;
    }
    return nullptr;
}

std::string render(const json& answer) {
    return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

}  // namespace

// A scripted answer as posted, its body decoded once when it arrives: a body
// of many megabytes is then neither decoded nor copied out of the JSON again
// for every request it answers.
struct ScriptedAnswer {
    json entry;  // without "body" and "bodyBase64"
    // Shared so that serve() can send the bytes after it lets go of the mutex, even when a reset
    // has cleared the script meanwhile. Null when the entry carries no usable body.
    std::shared_ptr<const std::string> body;
    // Kept as a flag rather than thrown here: posting the entry succeeds, and serve() fails the
    // request that uses it.
    bool bodyIsNotBase64 = false;

    explicit ScriptedAnswer(json posted) {
        if (posted.contains("bodyBase64")) {
            auto decoded = base64DecodeText(posted["bodyBase64"].get<std::string>());
            if (decoded)
                body = std::make_shared<const std::string>(std::move(*decoded));
            else
                bodyIsNotBase64 = true;
        } else if (posted.contains("body")) {
            body = std::make_shared<const std::string>(posted["body"].get<std::string>());
        }
        posted.erase("body");
        posted.erase("bodyBase64");
        entry = std::move(posted);
    }
};

// The mutex guards stopped, state, script and requests. The ports are set before the threads start
// and do not change afterwards, so they are read without it.
struct TestManagementServer::Impl {
    std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    json state = json::object();
    std::vector<ScriptedAnswer> script;
    json requests = json::array();

    httplib::Server http;
    std::unique_ptr<httplib::Server> https;
    int httpPort = 0;
    int httpsPort = 0;
    std::vector<std::thread> threads;

    void serve(const httplib::Request& request, httplib::Response& response);
    void forgetTrayEntry(const std::string& path, const std::string& prefix);
    void control(const httplib::Request& request, httplib::Response& response);
    void install(httplib::Server& server, bool withControl);
};

void TestManagementServer::Impl::install(httplib::Server& server, bool withControl) {
    auto handler = [this, withControl](const httplib::Request& request, httplib::Response& response) {
        // Control requests are not recorded, so reading the record does not add to it. On the
        // HTTPS port the same paths go to serve(), where they match no endpoint and give 404
        // unless a script entry sets another status.
        if (withControl && request.path.rfind("/_control/", 0) == 0) {
            control(request, response);
        } else {
            serve(request, response);
        }
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Patch(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
}

void TestManagementServer::Impl::control(const httplib::Request& request, httplib::Response& response) {
    // Held for the whole call, so a request sees the state and script either before or after a
    // change. A status left unset becomes 200 in httplib.
    std::lock_guard lock(mutex);
    try {
        if (request.path == "/_control/state" && request.method == "POST") {
            state = json::parse(request.body);
        } else if (request.path == "/_control/script" && request.method == "POST") {
            auto entries = json::parse(request.body);
            // All entries are built before the first is queued: if the second of two is malformed,
            // neither is added.
            std::vector<ScriptedAnswer> answers;
            for (auto& entry : entries) answers.emplace_back(std::move(entry));
            for (auto& answer : answers) script.push_back(std::move(answer));
        } else if (request.path == "/_control/requests" && request.method == "GET") {
            response.set_content(requests.dump(), "application/json");
            return;
        } else if (request.path == "/_control/reset" && request.method == "POST") {
            // The state survives a reset; only the record and the script are emptied.
            requests = json::array();
            script.clear();
        } else {
            response.status = 404;
        }
    } catch (const std::exception& error) {
        response.status = 400;
        response.set_content(error.what(), "text/plain");
    }
}

// A received tray entry is not sent again, as the real server keeps it: a
// second fetch of the queue sees only what was not acknowledged.
void TestManagementServer::Impl::forgetTrayEntry(const std::string& path, const std::string& prefix) {
    // serve() already holds the mutex, which is not recursive, so this must not lock it again.
    if (!state.contains("trayQueue") || !state["trayQueue"].is_array()) return;
    const std::string id = path.substr(prefix.size());
    auto& queue = state["trayQueue"];
    for (auto entry = queue.begin(); entry != queue.end();) {
        // find() gives end() for an entry that is not an object, which is then kept. An id may be
        // a number or a string: 700 and "700" both match a path ending in 700.
        const auto found = entry->find("trayPushNotificationQueueId");
        const bool received = found != entry->end() &&
                              (found->is_number() ? std::to_string(found->get<long long>()) == id
                                                  : found->is_string() && found->get<std::string>() == id);
        // erase() returns the following entry, so none is skipped and duplicates of the id go too.
        entry = received ? queue.erase(entry) : entry + 1;
    }
}

void TestManagementServer::Impl::serve(const httplib::Request& request, httplib::Response& response) {
    const Endpoint* endpoint = findEndpoint(request.method, request.path);
    const std::string name = endpoint ? endpoint->name : "";
    const auto queryStart = request.target.find('?');
    const std::string query = queryStart == std::string::npos ? "" : request.target.substr(queryStart + 1);

    json scripted;
    std::shared_ptr<const std::string> scriptedBody;
    bool scriptedBodyIsNotBase64 = false;
    int status = 200;
    std::string body;
    {
        // Recording, use of the script and reading of the state form one step under the lock. The
        // delay and the sending come after it, so a slow answer does not hold up other requests.
        std::lock_guard lock(mutex);
        json headers = json::array();
        for (const auto& [headerName, value] : request.headers)
            if (headerName.rfind("REMOTE_", 0) != 0 && headerName.rfind("LOCAL_", 0) != 0)
                headers.push_back({headerName, value});
        // Recorded before the answer is chosen, so requests refused with 401 or 404 are listed
        // too, and delayed ones at once. Base64 lets a body of arbitrary bytes pass through JSON.
        requests.push_back({{"method", request.method},
                            {"path", request.path},
                            {"query", query},
                            {"endpoint", name},
                            {"headers", headers},
                            {"bodyBase64", base64Encode(request.body)},
                            {"receivedAtMicros", std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()}});

        // The first matching entry with uses left wins; spent ones stay at 0 and are skipped. With
        // serviceTags twice and then an any-endpoint entry once, the calls ServiceTag, MacPolicy,
        // ServiceTag use entries 1, 2 and 1, and a further ServiceTag gets its normal answer.
        for (auto& answer : script) {
            json& entry = answer.entry;
            if (entry.value("times", 1) <= 0) continue;
            // An entry without this key also matches paths that belong to no endpoint, where name
            // is empty.
            if (entry.contains("endpoint") && entry["endpoint"] != name) continue;
            entry["times"] = entry.value("times", 1) - 1;
            scripted = entry;
            scriptedBody = answer.body;
            scriptedBodyIsNotBase64 = answer.bodyIsNotBase64;
            break;
        }

        if (!endpoint) {
            status = 404;
        } else if (endpoint->identified && state.contains("authKeys")) {
            // Query first, then header; only the tray queue also takes the id from the end of its
            // path, so GetTrayQueue/c1 gives c1.
            std::string computerId = request.get_param_value("ComputerId");
            if (computerId.empty()) computerId = request.get_header_value("ComputerId");
            if (computerId.empty() && std::string(endpoint->name) == "trayQueue")
                computerId = request.path.substr(std::string(endpoint->path).size());
            std::string key = request.get_param_value("AuthKey");
            if (key.empty()) key = request.get_header_value("AuthKey");
            const json& keys = state["authKeys"];
            if (!keys.contains(computerId) || keys[computerId] != key) {
                status = 401;
                body = "\"unauthorized\"";
            }
        }
        // An acknowledgement refused with 401 leaves the queue as it was.
        if (endpoint && status == 200 && name == "trayReceived")
            forgetTrayEntry(request.path, endpoint->path);
        if (endpoint && status == 200) {
            if (state.contains(name)) {
                body = render(state[name]);
            } else if (defaultAnswers().contains(name)) {
                body = render(defaultAnswers()[name]);
            } else {
                body = "[]";
            }
        }
    }

    if (!scripted.is_null()) {
        if (const int delay = scripted.value("delayMs", 0); delay > 0) {
            std::unique_lock lock(mutex);
            // Releases the mutex while it waits, and ends early once the destructor sets stopped.
            stopping.wait_for(lock, std::chrono::milliseconds(delay), [this] { return stopped; });
        }
        // Overrides even a 401 or 404 found above.
        if (scripted.contains("status")) status = scripted["status"].get<int>();
        // httplib turns an exception out of a handler into a 500 for this one request.
        if (scriptedBodyIsNotBase64) throw std::invalid_argument("not base64");
    }
    response.status = status;
    // An entry without a body keeps the normal one: {"status": 500} alone sends the usual body
    // with status 500. An empty scripted body is not null and is sent as empty.
    if (scriptedBody)
        response.set_content(scriptedBody->data(), scriptedBody->size(), "application/json");
    else
        response.set_content(body, "application/json");
}

TestManagementServer::TestManagementServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->install(impl_->http, true);
    // The system picks the port, and binding here makes it known before the server runs. A failure
    // up to the first thread can simply throw, as nothing has to be joined yet.
    impl_->httpPort = impl_->http.bind_to_any_port("127.0.0.1");
    if (impl_->httpPort <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    if (!options.certificateFile.empty() && !options.keyFile.empty()) {
        impl_->https =
            std::make_unique<httplib::SSLServer>(options.certificateFile.c_str(), options.keyFile.c_str());
        if (!impl_->https->is_valid()) throw std::runtime_error("cannot load the certificate or key");
        impl_->install(*impl_->https, false);
        impl_->httpsPort = impl_->https->bind_to_any_port("127.0.0.1");
        if (impl_->httpsPort <= 0) throw std::runtime_error("cannot listen on 127.0.0.1 for HTTPS");
    }
    impl_->threads.emplace_back([this] { impl_->http.listen_after_bind(); });
    if (impl_->https) impl_->threads.emplace_back([this] { impl_->https->listen_after_bind(); });
    // Stopping a server that has not started running yet does nothing, and
    // its thread would then serve on for ever: wait until both run.
    for (const httplib::Server* server : {&impl_->http, impl_->https.get()})
        while (server && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestManagementServer::~TestManagementServer() {
    {
        // Set under the lock, or a handler between its check of stopped and its wait would miss
        // the notification.
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    // Must precede the joins: httplib waits for running handlers when it stops, so a long delayMs
    // would otherwise hold up the destructor.
    impl_->stopping.notify_all();
    impl_->http.stop();
    if (impl_->https) impl_->https->stop();
    for (auto& thread : impl_->threads) thread.join();
}

int TestManagementServer::httpPort() const {
    return impl_->httpPort;
}
int TestManagementServer::httpsPort() const {
    return impl_->httpsPort;
}

void TestManagementServer::loadState(const std::string& text) {
    auto parsed = json::parse(text);
    std::lock_guard lock(impl_->mutex);
    impl_->state = std::move(parsed);
}

}  // namespace qm::test
