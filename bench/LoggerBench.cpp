#include <benchmark/benchmark.h>

#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/root/SystemLog.h"
#include "shared/base/BaseLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// The system log is left out so the figure is the logger's own cost: the
// line's time stamp and text, and one write.
class DiscardingSystemLog final : public SystemLog {
  public:
    void write(int, std::string_view) override {}
};

struct LoggerFixture {
    test::TemporarySystemRoot root;
    BaseLogger logger{
        "Quillmark-Bench.log", false, false,
        BaseLogger::Collaborators{std::make_shared<SystemClock>(), std::make_shared<DiscardingSystemLog>(),
                                  &BaseLogger::statxBirthTime}};
};

LoggerFixture* fixture = nullptr;

void BM_LoggerInfoLine(benchmark::State& state) {
    if (state.thread_index() == 0) fixture = new LoggerFixture;
    const std::string message =
        "Application Control: Allowed /Applications/Example.app/Contents/MacOS/Example";
    for (auto _ : state) fixture->logger.info(message);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete fixture;
        fixture = nullptr;
    }
}
BENCHMARK(BM_LoggerInfoLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qm
