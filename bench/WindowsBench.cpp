// What a blocked user waits for: the banner on screen after the notification
// is posted, and the request-access window on screen after `show`. Rendered
// offscreen, through Qt's loop and the main queue as in the UI agent.

#include <benchmark/benchmark.h>

#include <QWidget>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/UserNotificationDriver.h"
#include "shared/base/Logger.h"
#include "tests/support/TemporaryDirectory.h"
#include "ui-agent/NotificationsManager.h"
#include "ui-agent/RequestAccessWindow.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/testing/SampleNotificationFileInfo.h"

namespace qm {
namespace {

// A widget counts as visible as soon as it is shown, before the window system has exposed it, so
// the native window is asked too. That handle is null until the native window exists, hence the
// check before isExposed().
bool onScreen(const QWidget* window) {
    return window != nullptr && window->isVisible() && window->windowHandle() != nullptr &&
           window->windowHandle()->isExposed();
}

void BM_BannerOnScreenAfterPosting(benchmark::State& state) {
    // Qt needs its application object before any widget is made, so this comes first.
    test::testApplication();
    Logger::Scoped logger(std::make_shared<benchmarks::DiscardingLogger>());
    // Declared before the center that is given a path inside it, so the folder object is destroyed
    // after the local reference to the center.
    test::TemporaryDirectory folder;
    auto center = std::make_shared<UNUserNotificationCenter>(folder.path() / "authorization");
    center->setAuthorizationStatus(UNAuthorizationStatus::authorized);
    uiagent::NotificationsManager manager(center);
    manager.registerCategories();
    test::UserNotificationDriver driver(center);
    const auto item = test::sampleNotificationFileInfo("/Applications/Tool.app/Contents/MacOS/tool");
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        manager.showBlockedApplicationNotification(item);
        const bool shown = test::runEventsUntil([&] {
            const auto banners = center->banners();
            // The list can still be empty while events run, so front() is read only after that
            // check.
            return !banners.empty() && onScreen(banners.front().window);
        });
        // One sample per iteration, taken before the result is checked; a wait that fails leaves
        // its sample too.
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        if (!shown) {
            state.SkipWithError("the banner never came");
            // SkipWithError does not leave the loop body by itself, and front() below needs a
            // banner to exist.
            break;
        }
        // A banner left on screen could satisfy the next iteration's wait at once. Closing it
        // falls in the paused stretch and after the sample, so neither timing includes it.
        driver.pressClose(center->banners().front().request.identifier);
        state.ResumeTiming();
    }
    benchmarks::reportPercentiles(state, samples);
}
// Wall time is reported because the wait for the window may use little CPU time.
BENCHMARK(BM_BannerOnScreenAfterPosting)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestAccessWindowOnScreenAfterShow(benchmark::State& state) {
    test::testApplication();
    Logger::Scoped logger(std::make_shared<benchmarks::DiscardingLogger>());
    uiagent::ScopedSessionStorage storage(
        std::make_shared<uiagent::SessionStorage>(UIAgentSettings{"ann@example.com", ""}));
    // One window serves all iterations, so its construction is in no sample, while the first show
    // may still have native setup to do.
    uiagent::RequestAccessWindow window;
    const auto item = test::sampleNotificationFileInfo("/Applications/Tool.app/Contents/MacOS/tool",
                                                       QMEventActionType::elevate);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        window.show(item, uiagent::AccessType::elevation);
        const bool shown = test::runEventsUntil([&] { return onScreen(&window.window()); });
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        if (!shown) {
            state.SkipWithError("the window never came");
            break;
        }
        window.close();
        // Lets the close take effect before the next show; otherwise onScreen() could answer for
        // the showing just ended.
        test::processEvents();
        state.ResumeTiming();
    }
    benchmarks::reportPercentiles(state, samples);
}
BENCHMARK(BM_RequestAccessWindowOnScreenAfterShow)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qm
