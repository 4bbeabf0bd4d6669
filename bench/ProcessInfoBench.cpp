// The process record of an exec, as the agent's routing builds it for every
// execute message, with the user-name cache and the message's own fields warm.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"

namespace {

using namespace qm;

// Keeps the latest exec notification alive after its delivery, so that the benchmark can work on a
// real message with the client already gone. The other callbacks have empty bodies, and a later
// exec would replace the one kept.
class KeepingDelegate : public QMEndpointSecurityClientDelegate {
  public:
    void handleNotifyExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) override {
        // The benchmark reads kept without this lock, so it must do so after the facility is idle
        // and the client's scope has ended.
        std::lock_guard lock(mutex);
        kept = std::move(message);
    }
    void handleNotifyFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>) override {}
    void handleAuthExecuteMessage(std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>>) override {}
    void handleAuthFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>) override {}
    void handleError(const std::string&) override {}

    std::mutex mutex;
    std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> kept;
};

void BM_ProcessEventOfExecuteMessage(benchmark::State& state) {
    es::ScopedFacility facility(std::make_shared<es::Facility>(std::make_shared<SystemClock>()));
    auto delegate = std::make_shared<KeepingDelegate>();
    {
        // The client lives for this block alone; the message outlives it through the pointer in
        // the delegate.
        QMEndpointSecurityClient client;
        client.setDelegate(delegate);
        client.start({QMESNotifyEventType::exec}, {});
        facility->deliver(es::MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXEC)
                              .from(es::process("/bin/zsh", 300))
                              .exec(es::process("/Applications/Tool.app/Contents/MacOS/Tool", 300),
                                    {"Tool", "--flag", "/Users/u/file.txt"}));
        facility->waitUntilIdle();
    }
    // This needs the exec to have arrived, as kept starts out null. The cast is to a reference, so
    // a message of another class throws std::bad_cast instead of being measured.
    const auto& message =
        dynamic_cast<const QMESExecuteProcessEventMessage<QMESNotifyEventType>&>(*delegate->kept);
    // One call ahead of the loop fills what later calls reuse, so the first timed round costs no
    // more than the rest.
    benchmark::DoNotOptimize(ProcessInfoUtils::getProcessEvent(message, "2024-01-01 00:00:00"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProcessInfoUtils::getProcessEvent(message, "2024-01-01 00:00:00"));
    }
    // The reference above points into the kept object, so the reset must follow its last use. It
    // must also precede the wait, since this pointer still holds the message.
    delegate->kept.reset();
    facility->waitUntilReleased();
}
BENCHMARK(BM_ProcessEventOfExecuteMessage);

}  // namespace
