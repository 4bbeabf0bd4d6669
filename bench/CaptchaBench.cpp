// The UI agent's captcha and maintenance pop-up: the drawing of one captcha
// image off the main thread (goal p99 <= 100 ms), the time from showing the
// captcha window to its first image on screen (goal 200 ms) and from an
// update carrying an endable maintenance mode to the pop-up on screen (goal
// 100 ms). Windows draw offscreen.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <QPushButton>

#include "BenchLatencies.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/server/QMNetworkRequest.h"
#include "ui-agent/CaptchaImageGenerator.h"
#include "ui-agent/CaptchaView.h"
#include "ui-agent/CaptchaWindow.h"
#include "ui-agent/MaintenancePopUpWindow.h"
#include "ui-agent/SessionStorage.h"

namespace {

using qm::benchmarks::Latencies;

// Built by decoding JSON text rather than by setting fields, so the keys and value types below
// have to stay in step with what the decoder of NotificationFileInfo accepts.
qm::NotificationFileInfo captchaBenchFile() {
    const nlohmann::json json{{"applicationId", ""},
                              {"policyId", "p1"},
                              {"policyName", "Block"},
                              {"applicationName", "A"},
                              {"processName", "A"},
                              {"fullPath", "/Applications/A.app"},
                              {"username", "alice"},
                              {"dateTime", ""},
                              {"serialNumber", ""},
                              {"deviceType", ""},
                              {"md5Hash", ""},
                              {"sha256", ""},
                              {"certs", nlohmann::json::array()},
                              {"logAction", true},
                              {"isApplication", true},
                              {"isDirectory", false},
                              {"isSelfApprovalAllowed", true},
                              {"actionId", 3},
                              {"actionType", 5}};
    return qm::decodeWithFullErrorDescription<qm::NotificationFileInfo>(json.dump());
}

void BM_CaptchaImageGeneration(benchmark::State& state) {
    // Comes first because Qt needs its application object before fonts are used or widgets are
    // made.
    qm::test::testApplication();
    qm::uiagent::CaptchaImageGenerator generator(QSizeF(500, 200));
    generator.generateCaptchaImage("warm1");  // the font database loads once per process
    Latencies latencies(state);
    // Only the bool leaves the timed call, so the cost of handing the image on to a view is not in
    // the samples.
    for (auto _ : state) latencies.time([&] { return generator.generateCaptchaImage("aB3dE").has_value(); });
}
// With 100 samples the reported p99 is the one at index 0.99 * 99 = 98 after sorting, the second
// slowest.
BENCHMARK(BM_CaptchaImageGeneration)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_CaptchaFirstImageAfterShow(benchmark::State& state) {
    qm::test::testApplication();
    auto window = qm::uiagent::CaptchaWindow::create();
    const auto file = captchaBenchFile();
    Latencies latencies(state);
    for (auto _ : state) {
        // The sample runs from show() until the verify button is enabled, which stands here for
        // the first image having arrived. The main loop has to run meanwhile, as the wait happens
        // on this thread.
        latencies.time([&] {
            window->show(file);
            return qm::runMainLoopUntil([&] { return window->captchaView()->verifyButton()->isEnabled(); });
        });
        // Ends this round outside the timed call and drains the queue until a pass runs nothing,
        // so that leftover work does not fall into the next sample. The benchmark's own time per
        // iteration still includes this; the p50 and p99 counters do not.
        window->captchaInternalError();
        while (qm::drainMainQueue() > 0) {
        }
    }
}
BENCHMARK(BM_CaptchaFirstImageAfterShow)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_MaintenancePopUpOnScreenAfterUpdate(benchmark::State& state) {
    qm::test::testApplication();
    auto storage = std::make_shared<qm::uiagent::SessionStorage>(std::nullopt);
    auto popUp =
        qm::uiagent::MaintenancePopUpWindow::create(std::make_shared<qm::QMNetworkRequest>(), storage);
    Latencies latencies(state);
    int next = 0;
    for (auto _ : state) {
        qm::MaintenanceMode mode;
        // A new id on each pass, "m1", "m2" and so on, so no update repeats an earlier mode.
        mode.maintenanceId = "m" + std::to_string(++next);
        mode.type = qm::QMMaintenanceType::learning;
        mode.permitEnd = true;
        // Started a minute ago and ending in an hour, the mode is in force throughout the sample.
        mode.startDate = std::chrono::system_clock::now() - std::chrono::minutes(1);
        mode.endDate = std::chrono::system_clock::now() + std::chrono::hours(1);
        latencies.time([&] {
            popUp->modes()->update({mode});
            // Each check first drains the main queue, then asks for both a visible window and at
            // least one row: an empty pop-up does not end the sample.
            return qm::runMainLoopUntil([&] {
                qm::drainMainQueue();
                return popUp->window()->isVisible() && !popUp->content()->rows().empty();
            });
        });
        // Takes the mode away again, untimed; with the window and its row left up, the next pass's
        // condition could hold at once.
        popUp->modes()->update({});
        while (qm::drainMainQueue() > 0) {
        }
    }
}
BENCHMARK(BM_MaintenancePopUpOnScreenAfterUpdate)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
