/*
 * Builds a working authorization plug-in around in-process fakes and gives tests short helpers to
 * create mechanisms, run an evaluation and count log lines. SetUp fills the user directory and
 * creates the plug-in; the collaborators passed in are mostly lambdas that read the fixture's
 * members when called, so a test steers a live plug-in by changing a member. Mechanisms made
 * through newMechanism are remembered, because teardown has to destroy them before the plug-in
 * they belong to.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth-plugins/plugin/AuthMechanism.h"
#include "auth-plugins/plugin/AuthPlugin.h"
#include "auth-plugins/plugin/testing/FakeAuthorizationEngine.h"
#include "auth-plugins/plugin/testing/PluginAgentPeer.h"
#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::authplugin::testing {

// A plug-in made through its entry's work with test collaborators: a manual
// clock, a directory of a few users, the in-process agent peer, the fake
// engine. The logger records every line.
class PluginTestFixture : public ::testing::Test {
  protected:
    using Answer = PluginAgentPeer::Answer;
    static constexpr const char* kAdminRight = "system.privilege.admin";
    static constexpr const char* kClient = "/Applications/Tool.app/Contents/MacOS/Tool";

    void SetUp() override {
        passwords = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"Quillmark", "product-pw"}};
        // bob has a password but is in neither admin list, which makes him the ordinary user.
        // "Alice Smith" counts as an admin name yet has no password entry, so verifying
        // credentials under that spelling fails.
        admins = {"alice", "Alice Smith", "Quillmark", "Quillmark Admin"};
        adminNames = {"Quillmark", "Quillmark Admin", "alice", "Alice Smith"};
        createPlugin();
    }

    void TearDown() override { destroyPlugin(); }

    // The lambdas capture `this`, so a plug-in built from them must not be used after the fixture
    // is gone.
    AuthPluginCollaborators collaborators() {
        AuthPluginCollaborators c;
        c.clock = clock;
        c.osVersion = [this] { return osVersion; };
        c.hostUserName = [this] { return hostUser; };
        c.elevationConfiguration = [this] {
            ++configurationReads;
            return lists;
        };
        // An unknown name and a wrong password both give false; adminQueryFails has no effect
        // here.
        c.verifyCredentials = [this](const std::string& name, const std::string& password) {
            const auto found = passwords.find(name);
            return found != passwords.end() && found->second == password;
        };
        c.isAdmin = [this](const std::string& name) {
            if (adminQueryFails) throw std::runtime_error("directory down");
            return admins.contains(name);
        };
        // The flag argument is ignored: the same names come back for either value.
        c.getAdminUsernames = [this](bool) {
            if (adminQueryFails) throw std::runtime_error("directory down");
            return adminNames;
        };
        c.makeLink = [] { return std::make_shared<AuthPluginCommunication>(); };
        return c;
    }

    void createPlugin() {
        // A failed assertion leaves only this method, before `pluginRef` is dereferenced below.
        ASSERT_EQ(authorizationPluginCreate(engine.callbacks(), &pluginRef, &interface, collaborators()), 0);
        // The ref points to a shared_ptr, and copying it makes the fixture a co-owner: the object
        // stays alive past PluginDestroy until `plugin` is reset.
        plugin = *static_cast<std::shared_ptr<AuthPlugin>*>(pluginRef);
    }

    // May run twice, once from a test and again from TearDown: the list is then empty and the ref
    // null, so the second call does nothing.
    void destroyPlugin() {
        for (auto* mechanism : mechanisms) interface->MechanismDestroy(mechanism);
        mechanisms.clear();
        if (pluginRef) interface->PluginDestroy(pluginRef);
        pluginRef = nullptr;
        plugin.reset();
    }

    AuthorizationMechanismRef newMechanism(FakeAuthorizationEngine& on) {
        AuthorizationMechanismRef ref = nullptr;
        EXPECT_EQ(interface->MechanismCreate(pluginRef, on.engine(), "invoke", &ref), 0);
        // destroyPlugin destroys what is recorded here, so a test that destroys a mechanism itself
        // must also take it off the list.
        mechanisms.push_back(ref);
        return ref;
    }
    AuthorizationMechanismRef newMechanism() { return newMechanism(engine); }
    // The reference is borrowed from the shared_ptr behind the ref and must not be used once the
    // mechanism is destroyed.
    static AuthMechanism& mechanismOf(AuthorizationMechanismRef ref) {
        return **static_cast<std::shared_ptr<AuthMechanism>*>(ref);
    }

    // One evaluation of a new mechanism.
    OSStatus invokeOnce(const std::string& right, const std::string& client) {
        engine.newEvaluation();
        engine.setRequest(right, client);
        // This status only tells how the call itself went; the decision reaches the engine through
        // its callbacks.
        return interface->MechanismInvoke(newMechanism());
    }

    // Compares whole messages, so a line that merely contains the text is not counted.
    std::size_t count(const std::string& level, const std::string& message) const {
        const auto messages = logger->messages(level);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    bool logged(const std::string& level, const std::string& message) const {
        return count(level, message) > 0;
    }

    // Member order matters: the root exists before `agent` starts listening under it, and reverse
    // destruction removes the agent first.
    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    // Until a test calls setAnswer, requests are answered with status 1 and no credentials.
    std::shared_ptr<PluginAgentPeer> agent = PluginAgentPeer::start(Answer{1, {}, {}});

    QMOperatingSystemVersion osVersion{14, 1, 0};
    std::string hostUser = "bob";
    std::optional<ElevationApplicationLists> lists;
    int configurationReads = 0;
    std::map<std::string, std::string> passwords;
    std::set<std::string> admins;
    std::vector<std::string> adminNames;
    bool adminQueryFails = false;

    FakeAuthorizationEngine engine;
    AuthorizationPluginRef pluginRef = nullptr;
    const AuthorizationPluginInterface* interface = nullptr;
    std::shared_ptr<AuthPlugin> plugin;
    std::vector<AuthorizationMechanismRef> mechanisms;
};

}  // namespace qm::authplugin::testing
