#pragma once

// A run of the agent with a standard user's UI agent beside it
// (UIAgentSession): the test server, the agent and the launch runner under a
// temporary system root. Needs what a session needs; skipped otherwise. A
// failed run keeps its root and prints the agent's, the UI agent's and the
// runner's logs, and with a person at the screen what is on it.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/UIAgentSession.h"
#include "tests/support/FileText.h"

namespace qm::test {

class UIAgentSessionRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = UIAgentSession::unavailableBecause())
            GTEST_SKIP() << "the UI agent's run: " << *why;
        run.emplace();
        session.emplace(*run);
    }
    void TearDown() override {
        if (!run) return;
        if (HasFailure()) {
            run->keepRoot();
            std::cerr << "kept: " << run->root() << "\nagent log:\n";
            for (const auto& line : run->logLines()) std::cerr << line << "\n";
            std::cerr << "UI agent log:\n"
                      << fileText(session->uiAgentLog()) << "runner log:\n"
                      << fileText(session->runnerLog());
            if (session->drivenAsUser()) std::cerr << "on screen:\n" << session->windowsOnScreen();
        }
        session.reset();
    }

    // After the agent's first start: asks until it judges executions.
    bool waitUntilJudging() { return apprun::waitUntilJudging(*run, freshFiles); }

    std::optional<AgentRun> run;
    std::optional<UIAgentSession> session;
    int freshFiles = 0;
};

}  // namespace qm::test
