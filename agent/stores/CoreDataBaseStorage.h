#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "agent/stores/QMPersistentContainer.h"
#include "agent/stores/QMStoreContext.h"
#include "agent/stores/QMStoreOperationQueue.h"

namespace qm {

// The base of every storage of a store. How one is written:
//
//   class PathsStorage : public CoreDataBaseStorage {
//     public:
//       using CoreDataBaseStorage::CoreDataBaseStorage;  // (container, queue) from the holder
//       std::vector<std::string> fetch() const {  // synchronous; QMStoreError passes out
//           return withViewContext([](QMStoreContext& context) {
//               std::vector<std::string> paths;
//               context.query("SELECT \"path\" FROM \"ExclusionItem\" ORDER BY \"pk\"",
//                             [&](const QMStoreRow& row) { paths.push_back(row.text(0).value_or("")); });
//               return paths;
//           });
//       }
//       void replace(std::vector<std::string> paths) const {  // queued; returns at once
//           enqueueWrite([paths = std::move(paths)](QMStoreContext& context) {  // values, never `this`
//               const auto failure = context.replaceAll({"ExclusionItem"}, [&](QMStoreContext& write) {
//                   for (const auto& path : paths)
//                       write.execute("INSERT INTO \"ExclusionItem\" (\"path\") VALUES (?)", {path});
//               });
//               if (failure)
//                   Logger::shared()->error("Paths Storage: " + failure->error.localizedDescription());
//           });
//       }
//   };
//
// Reads inside a write go through the write's own context and see its
// inserts; a parent's new "pk" comes from context.insert(...) for its children.
// Tables and columns are the entities and attributes of QMStoreModel.cpp.
// A date is REAL seconds since 1970; a Boolean is 0 or 1.
class CoreDataBaseStorage {
  public:
    CoreDataBaseStorage(std::shared_ptr<QMPersistentContainer> container,
                        std::shared_ptr<QMStoreOperationQueue> queue);
    virtual ~CoreDataBaseStorage();

    const std::shared_ptr<QMPersistentContainer>& persistentContainer() const { return persistentContainer_; }
    const std::shared_ptr<QMStoreOperationQueue>& persistentContainerQueue() const {
        return persistentContainerQueue_;
    }

    // Runs body(context) at once on the calling thread, serialised with every
    // other read of the store, on one snapshot of its committed data; returns
    // its result and lets what it throws pass out.
    template <class F>
    std::invoke_result_t<F&, QMStoreContext&> withViewContext(F&& body) const {
        return persistentContainer_->read(std::forward<F>(body));
    }
    // A synchronous write, serialised with the reads; what body does not save
    // is rolled back.
    void performOnViewContext(const std::function<void(QMStoreContext&)>& body) const;
    // Runs body with a fresh write context and returns when it has; what body
    // does not save is rolled back.
    void performOnBackgroundContext(const std::function<void(QMStoreContext&)>& body) const;
    // Adds one operation to the store's queue that runs body through
    // performOnBackgroundContext; returns at once. The operation keeps the
    // container alive, not the storage: body must not use `this`.
    void enqueueWrite(std::function<void(QMStoreContext&)> body) const;

  private:
    std::shared_ptr<QMPersistentContainer> persistentContainer_;
    std::shared_ptr<QMStoreOperationQueue> persistentContainerQueue_;
};

}  // namespace qm
