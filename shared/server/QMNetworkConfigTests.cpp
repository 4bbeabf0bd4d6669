/*
 * Checks the URLs and constants of the network configuration, and the settings rules they rest on.
 * URL shapes are tested first with the settings already in force, then with hosts put in force for
 * one scope. Invalid settings must be refused before they can reach a URL, and the authorization
 * message must be one shared object even when threads ask for it together.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMServerSettings.h"

namespace qm {
namespace {

TEST(NetworkConfigTest, UrlsHaveTheirShapes) {
    using Urls = QMNetworkConfig::Urls;
    for (const std::string& url :
         {Urls::DefaultApiHostname(), Urls::DefaultAppsHostname(), Urls::DefaultDevAppsHostname(),
          Urls::CheckUpdate(), Urls::DownloadUpdate()}) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(url.ends_with("/")) << url;
    }
    EXPECT_TRUE(Urls::DefaultDevApiHostnameWithoutTrailingSlash().starts_with("https://"));
    EXPECT_FALSE(Urls::DefaultDevApiHostnameWithoutTrailingSlash().ends_with("/"));
    EXPECT_EQ(Urls::DownloadUpdate(), Urls::CheckUpdate() + "repository/mac/");
    EXPECT_TRUE(Urls::UploadFile().starts_with("https://"));
    EXPECT_TRUE(Urls::UploadFile().ends_with("/upload.ashx"));
    EXPECT_EQ(Urls::HTTPSPrefix, "https://");
    EXPECT_TRUE(Urls::QuillmarkURLSuffix().starts_with("."));
    EXPECT_TRUE(Urls::QuillmarkURLSuffix().ends_with("/"));
}

TEST(NetworkConfigTest, HostsComeFromTheSettings) {
    QMServerSettings settings;
    settings.apiHost = "api.test:8443";
    settings.devApiHost = "dev.test";
    settings.uploadHost = "up.test";
    settings.serviceDomain = "service.test";
    // The settings are in force while this object lives, so the URLs must be read before the end
    // of the test. The port in apiHost must come through unchanged, ahead of the final slash.
    const ScopedServerSettings scoped(std::make_shared<const QMServerSettings>(settings));
    EXPECT_EQ(QMNetworkConfig::Urls::DefaultApiHostname(), "https://api.test:8443/");
    EXPECT_EQ(QMNetworkConfig::Urls::DefaultDevApiHostnameWithoutTrailingSlash(), "https://dev.test");
    EXPECT_EQ(QMNetworkConfig::Urls::UploadFile(), "https://up.test/upload.ashx");
    EXPECT_EQ(QMNetworkConfig::Urls::QuillmarkURLSuffix(), ".service.test/");
}

TEST(NetworkConfigTest, HostSettingsCannotChangeTheShapeOfAUrl) {
    for (const char* host : {"api.example.com", "127.0.0.1:8443", "a-b.c"})
        EXPECT_TRUE(QMServerSettings::isValidHost(host)) << host;
    // Each of these would alter the URL around it or is malformed: a slash, "?" or "#" ends the
    // host early, "@" turns what precedes it into user information, and 99999 is above the highest
    // port, 65535.
    for (const char* host : {"", "evil.com/path", "user@host", "host:", "host:99999", "host:80x", "a b",
                             "host?x", "host#x", ".host", "-host"})
        EXPECT_FALSE(QMServerSettings::isValidHost(host)) << host;
    QMServerSettings settings;
    settings.apiHost = "evil.com/x";
    EXPECT_THROW(ScopedServerSettings{std::make_shared<const QMServerSettings>(settings)},
                 std::invalid_argument);
    // The constructor threw, so no scope exists to restore anything; this shows that the refused
    // settings were not left in force.
    EXPECT_NE(QMServerSettings::current()->apiHost, "evil.com/x");
    // Back to defaults first, or the bad apiHost would still cause the throw and the word would go
    // untested. "Auth" has the right length, four, so its capital is what sets it apart from the
    // lowercase word expected below.
    settings = {};
    settings.authorizationHostWord = "Auth";
    EXPECT_THROW(ScopedServerSettings{std::make_shared<const QMServerSettings>(settings)},
                 std::invalid_argument);
}

// Two threads may both be the first to ask. Equal addresses, not just equal bytes, show that they
// got the same object, and its static storage keeps the pointers good after the threads end.
TEST(NetworkConfigTest, AuthorizationHostMessageIsFourBytesMadeOnce) {
    auto read = [] { return &QMNetworkConfig::Params::AuthorizationHostAuthKeyData(); };
    auto first = std::async(std::launch::async, read);
    auto second = std::async(std::launch::async, read);
    const auto* a = first.get();
    const auto* b = second.get();
    EXPECT_EQ(a, b);
    ASSERT_TRUE(a->has_value());
    ASSERT_EQ((*a)->size(), 4u);
    for (auto byte : **a) EXPECT_TRUE(byte >= 'a' && byte <= 'z');
}

TEST(NetworkConfigTest, ProtocolConstants) {
    EXPECT_EQ(QMNetworkConfig::OsTypeValue, 2);
    EXPECT_EQ(QMNetworkConfig::RequestTimeout3Minutes, 180);
    EXPECT_EQ(QMNetworkConfig::RequestTimeout5Minutes, 300);
    EXPECT_EQ(QMNetworkConfig::NACRequestTimeout, 50);
    EXPECT_EQ(QMNetworkConfig::UnauthorizedErrorStr, "\"unauthorized\"");
    EXPECT_EQ(QMNetworkConfig::UnauthorizedErrorStr.size(), 14u);
    EXPECT_EQ(QMNetworkConfig::UpdateFilename, "quillmark.app.zip");
    EXPECT_EQ(QMNetworkConfig::ProductNames::NetworkAccessControl, "networkaccesscontrol");
    EXPECT_EQ(QMNetworkConfig::OptionNames::AllowSilentUninstall, "AllowSilentUninstall");
}

}  // namespace
}  // namespace qm
