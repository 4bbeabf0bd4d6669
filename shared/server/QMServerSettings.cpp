/*
 * Builds the server settings from defaults and environment variables and checks their shape. Each
 * variable passes through a validator before it replaces its field, so a malformed value leaves
 * the default in place. Settings installed by a test go through the same host and command word
 * checks, but there a bad value throws. current() hands out whichever settings are installed in
 * the process-wide holder.
 */
#include "shared/server/QMServerSettings.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/root/EnvironmentSetting.h"

namespace qm {

namespace {

// Leaves out "/", "?", "#" and "@", which would end the host part of a URL or turn it into user
// information.
bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The limit of five digits keeps std::stoul from overflowing, and the final comparison rejects
// values such as 99999. Port 0 and leading zeros pass.
bool isValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stoul(port) <= 65535;
}

void overrideFromEnvironment(const char* name, std::string& field, bool (*valid)(const std::string&)) {
    if (auto value = environmentSetting(name); value && valid(*value)) field = std::move(*value);
}

// Lets the CA file through the shared override helper unchecked; an empty value means the system's
// authorities alone.
bool anyPath(const std::string&) {
    return true;
}

QMServerSettings settingsFromEnvironment() {
    QMServerSettings settings;
    overrideFromEnvironment("QUILLMARK_API_HOST", settings.apiHost, QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_DEV_API_HOST", settings.devApiHost, QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_APPS_HOST", settings.appsHost, QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_DEV_APPS_HOST", settings.devAppsHost, QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_UPDATE_HOST", settings.updateHost, QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_UPLOAD_HOST", settings.uploadHost, QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_SERVICE_DOMAIN", settings.serviceDomain,
                            QMServerSettings::isValidHost);
    overrideFromEnvironment("QUILLMARK_CA_FILE", settings.caFile, anyPath);
    overrideFromEnvironment("QUILLMARK_AUTHORIZATION_HOST_WORD", settings.authorizationHostWord,
                            QMServerSettings::isValidAuthorizationHostWord);
    return settings;
}

// constinit makes the holder ready before any dynamic initialisation, so code running in another
// file's static initialiser does not meet it unconstructed.
constinit ProcessWide<const QMServerSettings> installedSettings(
    []() -> std::shared_ptr<const QMServerSettings> {
        return std::make_shared<const QMServerSettings>(settingsFromEnvironment());
    });

// A null pointer is passed on without a check.
const std::shared_ptr<const QMServerSettings>& validated(
    const std::shared_ptr<const QMServerSettings>& settings) {
    if (settings) QMServerSettings::validate(*settings);
    return settings;
}

}  // namespace

// "host:8443" splits at the first colon into "host" and "8443". "host:" fails on its empty port,
// and "a:1:2" fails because the port text "1:2" is not all digits.
bool QMServerSettings::isValidHost(const std::string& host) {
    const auto colon = host.find(':');
    const std::string name = host.substr(0, colon);
    if (name.empty() || name.front() == '.' || name.front() == '-') return false;
    for (char c : name)
        if (!isHostCharacter(c)) return false;
    return colon == std::string::npos || isValidPort(host.substr(colon + 1));
}

// The comparison with 'a' to 'z' is by character code and does not depend on the locale.
bool QMServerSettings::isValidAuthorizationHostWord(const std::string& word) {
    if (word.size() != 4) return false;
    for (char c : word)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// Covers the seven hosts and the command word; caFile and maximumAnswerBytes are not checked here.
void QMServerSettings::validate(const QMServerSettings& settings) {
    for (const std::string* host :
         {&settings.apiHost, &settings.devApiHost, &settings.appsHost, &settings.devAppsHost,
          &settings.updateHost, &settings.uploadHost, &settings.serviceDomain})
        if (!isValidHost(*host)) throw std::invalid_argument("not a host name: " + *host);
    if (!isValidAuthorizationHostWord(settings.authorizationHostWord))
        throw std::invalid_argument("the authorization host word must be four lower-case letters");
}

std::shared_ptr<const QMServerSettings> QMServerSettings::current() {
    return installedSettings.get();
}

// The check runs while the base class's arguments are evaluated, so a throw comes before anything
// is installed.
ScopedServerSettings::ScopedServerSettings(std::shared_ptr<const QMServerSettings> settings)
    : Scoped(installedSettings, validated(settings)) {}

}  // namespace qm
