/*
 * Supplies downloader tests with a session whose API and applications addresses both lead to one
 * test server, a log sink that remembers its lines, and builders for the JSON such a server would
 * answer with. The members are built first, and the constructor then points the finished session
 * at the running server. Code under test writes through logSink, and the test reads back with
 * linesOf; both take the same mutex, so logging may happen on another thread. The package builder
 * reuses the organisation files and only renames their keys when asked to.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/SessionStorage.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/LogSink.h"
#include "shared/server/QMServerFinder.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::test {

// A session pointed at a test management server, and the log lines a
// downloader writes, for the downloaders' and the policy manager's tests.
class PolicyDownloadFixture {
  public:
    PolicyDownloadFixture() {
        session->setApiServer(server.httpBaseUrl());
        session->setAppsServer(server.httpBaseUrl());
        session->setComputerRegisterInfo({"computer-1", "key-1"});
        session->setOrganizationId("own-organization");
    }

    // Every server address maps to one source, so that stamps are easy to expect.
    static std::string apiSourceOf(const std::string&) { return "apps"; }

    // The returned function holds a pointer to this fixture, so the fixture must outlive
    // everything that keeps the sink.
    LogSink logSink() {
        return [this](OSLogType level, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, message);
        };
    }
    std::vector<std::string> linesOf(OSLogType level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& [lineLevel, message] : lines_)
            if (lineLevel == level) result.push_back(message);
        return result;
    }
    // Matches the endpoint exactly; one that was never requested gives an empty list.
    std::vector<RecordedRequest> requestsTo(const std::string& endpoint) const {
        std::vector<RecordedRequest> result;
        for (auto& request : server.requests())
            if (request.endpoint == endpoint) result.push_back(std::move(request));
        return result;
    }

    // Declaration order matters: the system root is in place before the server starts and before
    // makeSession creates the settings, and it is removed after both members below it.
    TemporarySystemRoot root;
    TestServerProcess server;
    std::shared_ptr<SessionStorage> session = makeSession();

  private:
    static std::shared_ptr<SessionStorage> makeSession() {
        SessionStorage::Sources sources;
        sources.bundleVersion = "4.2";
        sources.serverFinder = std::make_shared<QMServerFinder>();
        sources.settings =
            std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
        // The session's own messages are dropped, so linesOf returns only what was written through
        // logSink.
        sources.log = [](OSLogType, const std::string&) {};
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    // Mutable so that the const linesOf can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<OSLogType, std::string>> lines_;
};

// `count` organisation files (camel-case keys) with identifiers first, first + 1, ...
inline nlohmann::json organizationFiles(std::int64_t count, std::int64_t first,
                                        const std::string& applicationId = "app-1") {
    // Created as an array explicitly, so a count of 0 gives [] and not null.
    nlohmann::json files = nlohmann::json::array();
    // Identifiers start at first but paths count from 0: with count 2 and first 10, files 10 and
    // 11 have paths ending in tool0 and tool1. Two batches with different first values therefore
    // share paths.
    for (std::int64_t i = 0; i < count; ++i)
        files.push_back({{"applicationFileId", first + i},
                         {"fullPath", "/Applications/Tool.app/Contents/MacOS/tool" + std::to_string(i)},
                         {"hash", ""},
                         {"cert", ""},
                         {"processPath", ""},
                         {"applicationId", applicationId},
                         {"installedBy", ""},
                         {"minSize", -1},
                         {"maxSize", -1},
                         {"transactionType", 1},
                         {"relatedAppFileId", 0}});
    return files;
}

// A package of `count` files with identifiers from `first`, keys in Pascal
// case for the built-in form and camel case for the other.
inline nlohmann::json package(const std::string& applicationId, std::int64_t count, std::int64_t first,
                              bool pascalCase) {
    nlohmann::json files = nlohmann::json::array();
    for (auto file : organizationFiles(count, first, applicationId)) {
        if (!pascalCase) {
            files.push_back(std::move(file));
            continue;
        }
        nlohmann::json pascal = nlohmann::json::object();
        for (auto& [key, value] : file.items()) {
            std::string name = key;
            // Works only for keys that begin with a lower-case ASCII letter, as all those from
            // organizationFiles do: "fullPath" becomes "FullPath". A new key there must keep to
            // this.
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            pascal[name] = value;
        }
        files.push_back(std::move(pascal));
    }
    // The outer keys follow the same case as the file keys, so one package never mixes the two
    // forms.
    if (pascalCase)
        return {{"ApplicationId", applicationId}, {"AppFileCount", count}, {"ApplicationFiles", files}};
    return {{"applicationId", applicationId}, {"appFileCount", count}, {"applicationFiles", files}};
}

}  // namespace qm::test
