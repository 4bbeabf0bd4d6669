#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "shared/stores/QMStoreContext.h"

namespace qm {

class QMStoreConnection;
struct QMStoreModel;

// One loaded store file. Reads go through the view connection, one caller
// at a time; writes go through a connection of their own, one at a time, so
// a read never waits for a write and sees the data of the last committed one
// (the file is in write-ahead-log mode).
class QMPersistentContainer {
  public:
    // Opens the file and checks that it is a store of the model: a new file
    // gets the model's schema, a file of the model's schema version must hold
    // its tables and columns, anything else fails. Raises QMStoreError.
    static std::shared_ptr<QMPersistentContainer> load(const QMStoreModel& model, const std::string& path,
                                                       bool readOnly);
    ~QMPersistentContainer();

    const QMStoreModel& model() const { return model_; }
    const std::string& path() const { return path_; }
    bool isReadOnly() const { return readOnly_; }

    // Runs body on the calling thread with a read context on the view
    // connection and returns its result; what it throws passes out. Nested
    // reads on one thread share the outer read's snapshot.
    template <class F>
    std::invoke_result_t<F&, QMStoreContext&> read(F&& body) {
        using Result = std::invoke_result_t<F&, QMStoreContext&>;
        if constexpr (std::is_void_v<Result>) {
            runOnView(QMStoreContext::Mode::read, body);
        } else {
            std::optional<Result> result;
            runOnView(QMStoreContext::Mode::read,
                      [&](QMStoreContext& context) { result.emplace(body(context)); });
            return std::move(*result);
        }
    }
    // Runs body with a write context on the view connection, serialised with
    // the reads; what it does not save is rolled back.
    void writeOnView(const std::function<void(QMStoreContext&)>& body) {
        runOnView(QMStoreContext::Mode::write, body);
    }
    // Runs body with a fresh write context on the write connection, one
    // caller at a time; what it does not save is rolled back. Never call it
    // from inside another write: that would wait for itself.
    void write(const std::function<void(QMStoreContext&)>& body);

    // Gives back the page caches of both connections, waiting for the read
    // or write under way. A read of a whole table fills the view's cache up
    // to its limit, and an agent at rest seldom reads again. Only memory is
    // at stake: a connection that cannot shrink keeps its cache.
    void releaseMemory() noexcept;

    // Closes both connections once the read or write under way is over, so
    // that the file's write-ahead log is folded back and its companions go;
    // every later read or write raises QMStoreError.
    void close() noexcept;
    // Closes every container of the process still open: the agent's orderly
    // end, when the holders of its stores are never released.
    static void closeAll() noexcept;

  private:
    QMPersistentContainer(const QMStoreModel& model, std::string path, bool readOnly);
    void runOnView(QMStoreContext::Mode mode, const std::function<void(QMStoreContext&)>& body);

    const QMStoreModel& model_;
    const std::string path_;
    const bool readOnly_;
    std::recursive_mutex viewMutex_;
    std::unique_ptr<QMStoreConnection> view_;
    std::mutex writeMutex_;
    std::unique_ptr<QMStoreConnection> writer_;
};

}  // namespace qm
