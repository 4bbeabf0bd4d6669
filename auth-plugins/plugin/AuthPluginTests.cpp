/*
 * Drives the plug-in's function table and the helper against a fake engine, then checks the built
 * executable itself. The fixture's tests look at returned codes, at what the fake engine recorded
 * and at the log lines. The last two tests use no fixture: one loads the executable and looks up
 * its symbols, the other hashes the file and compares the result with QM_AUTH_PLUGIN_SHA256.
 */
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "QMAuthPluginDigest.h"

#include "auth-plugins/plugin/AuthPluginHelper.h"
#include "auth-plugins/plugin/testing/PluginTestFixture.h"

namespace qm::authplugin::testing {
namespace {

using AuthPluginEntryTest = PluginTestFixture;

// The id must match exactly: another case, a trailing space, a longer word and an empty id are
// each refused, with two log lines and a reference that stays null.
TEST_F(AuthPluginEntryTest, OnlyTheMechanismInvokeIsMade) {
    EXPECT_EQ(interface->version, kAuthorizationPluginInterfaceVersion);
    AuthorizationMechanismRef ref = nullptr;
    EXPECT_EQ(interface->MechanismCreate(pluginRef, engine.engine(), "invoke", &ref), 0);
    ASSERT_NE(ref, nullptr);
    mechanisms.push_back(ref);
    for (const char* id : {"Invoke", "invoke ", "invoked", ""}) {
        AuthorizationMechanismRef none = nullptr;
        EXPECT_EQ(interface->MechanismCreate(pluginRef, engine.engine(), id, &none), errAuthorizationInternal)
            << id;
        EXPECT_EQ(none, nullptr);
        EXPECT_TRUE(logged("error", "AuthPlugin: No mechanism for id '" + std::string(id) + "'")) << id;
        EXPECT_TRUE(logged("error", "AuthPlugin: Error gettig mechanism for " + std::string(id))) << id;
    }
}

TEST_F(AuthPluginEntryTest, EveryCreationWritesTheStartLinesToThePluginsLogInTheUsersLibrary) {
    const AuthorizationPluginInterface* second = nullptr;
    AuthorizationPluginRef other = nullptr;
    ASSERT_EQ(authorizationPluginCreate(engine.callbacks(), &other, &second, collaborators()), 0);
    // Both creations hand out the same function table; only the plug-in reference differs.
    EXPECT_EQ(second, interface);
    interface->PluginDestroy(other);
    // Two: the fixture's own creation and the one above.
    EXPECT_EQ(count("info", "------------------------------"), 2u);
    EXPECT_EQ(count("info", "Starting Quillmark AuthPlugin."), 2u);
    EXPECT_EQ(Logger::logFileName(), "Quillmark-AuthPlugin.log");
    EXPECT_TRUE(Logger::useUserLibrary());
}

TEST_F(AuthPluginEntryTest, HelperReadsHintsAndWritesContextAsBytes) {
    AuthPluginHelper helper(plugin, engine.engine());
    engine.setClientPid(1234);
    EXPECT_EQ(helper.getClientPid(), 1234);
    // Extra bytes after the first four are not read.
    engine.setHint("client-pid", std::string("\x05\x00\x00\x00\xff", 5));
    // Read in the machine's order, so this expectation holds on little-endian machines.
    EXPECT_EQ(helper.getClientPid(), 5);
    engine.setHint("client-path", std::string("/Apps/\xff.app"));
    // The byte ff never occurs in UTF-8, so it comes back as U+FFFD, which is EF BF BD.
    EXPECT_EQ(helper.getClientPath(), "/Apps/\xEF\xBF\xBD.app");
    EXPECT_EQ(helper.getAuthorizationRight(), std::nullopt);
    EXPECT_TRUE(logged("error", "AuthMechanism: Cannot get authorization right from hint"));

    EXPECT_EQ(helper.setContextValue("username", "J\xC3\xBCrgen"), 0);
    // Six letters, but the u with its two dots takes two bytes: 7, with no terminating zero
    // counted.
    EXPECT_EQ(engine.lastLength("username"), 7u);
    EXPECT_EQ(engine.contextFlags("username"), kAuthorizationContextFlagExtractable);
    EXPECT_EQ(helper.setContextValue("username", "\xff"), errAuthorizationInternal);
    EXPECT_TRUE(logged("error", "Auth Plugin Settings: Cannot get current value"));
    // Makes the fake engine fail for this key, and the helper must pass the engine's own status
    // through.
    engine.fail(FakeAuthorizationEngine::Call::setContextValue, -60001, "password");
    EXPECT_EQ(helper.setContextValue("password", "x"), -60001);
    EXPECT_TRUE(logged("error", "Auth Plugin Settings: Cannot get value context -60001"));
}

TEST_F(AuthPluginEntryTest, AShortClientPidHintIsNoProcessIdentifier) {
    AuthPluginHelper helper(plugin, engine.engine());
    engine.setHint("client-pid", std::string("\x34\x12", 2));
    // Two bytes could be padded to 0x1234, yet they must give nothing.
    EXPECT_EQ(helper.getClientPid(), std::nullopt);
    EXPECT_TRUE(logged("error", "AuthMechanism: Cannot get client pid from hint"));
}

TEST_F(AuthPluginEntryTest, AResultIsKeptEvenWhenTheEngineRefusesIt) {
    AuthPluginHelper helper(plugin, engine.engine());
    engine.fail(FakeAuthorizationEngine::Call::setResult, -60008);
    EXPECT_EQ(helper.setResult(kAuthorizationResultUserCanceled), -60008);
    // 3 is the raw value of kAuthorizationResultUserCanceled; it is stored although the engine
    // returned an error.
    EXPECT_EQ(plugin->previousResponse, 3u);
    EXPECT_TRUE(logged("debug", "AuthMechanism: Result userCanceled"));
    EXPECT_EQ(authorizationResultText(7), "wrong AuthorizationResult value 7");
}

TEST_F(AuthPluginEntryTest, AHelperOfADestroyedPluginReadsNothingAndWritesNothing) {
    AuthPluginHelper helper(plugin, engine.engine());
    // The hints are set before the plug-in goes, so the empty client path below comes from the
    // lost plug-in and not from a missing hint.
    engine.setRequest(kAdminRight, kClient);
    destroyPlugin();
    EXPECT_TRUE(logged("debug", "AuthPlugin: Plugin destory..."));
    EXPECT_TRUE(logged("debug", "AuthPlugin: Deinitializing..."));
    EXPECT_EQ(helper.getClientPath(), std::nullopt);
    EXPECT_EQ(helper.setResult(kAuthorizationResultAllow), errAuthorizationInternal);
    EXPECT_EQ(helper.setContextValue("username", "x"), errAuthorizationInternal);
    // No SetResult call reached the engine.
    EXPECT_TRUE(engine.results.empty());
}

// The bundle's executable as the host loads it: one entry, which makes a
// plug-in whose table the engine can drive.
TEST(AuthPluginBundleTest, TheExecutableExportsTheEntryAlone) {
    // RTLD_NOW resolves every function at load, so a symbol the executable cannot find fails here
    // and not at its first call.
    void* handle = ::dlopen(QM_AUTH_PLUGIN_EXECUTABLE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, kAuthorizationPluginCreateSymbol), nullptr);
    // The mangled name of AuthPlugin::start(): the plug-in's inner methods must stay hidden.
    EXPECT_EQ(::dlsym(handle, "_ZN2qm10authplugin10AuthPlugin5startEv"), nullptr);
    ::dlclose(handle);
}

// The agent tells a shipped plug-in from any other file by this digest.
TEST(AuthPluginBundleTest, TheShippedDigestIsTheBuiltExecutables) {
    std::ifstream file(QM_AUTH_PLUGIN_EXECUTABLE, std::ios::binary);
    // The empty braces make the end-of-file iterator, so the whole file is read.
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating zero: byte 0x0A becomes "0A". The 32 bytes of SHA-256
        // give 64 digits, in capitals as the comparison needs.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    EXPECT_EQ(hex, QM_AUTH_PLUGIN_SHA256);
}

}  // namespace
}  // namespace qm::authplugin::testing
