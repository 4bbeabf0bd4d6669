#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreContext.h"
#include "shared/stores/QMStoreError.h"
#include "shared/stores/QMStoreOperationQueue.h"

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

    // Converts each stored item into its model value; an item that does not convert is logged
    // after failureText with its description() and left out, so one bad row never hides the rest.
    template <class Item, class Convert>
    static auto convertEach(const std::vector<Item>& items, Convert&& convert, std::string_view failureText) {
        std::vector<typename std::invoke_result_t<Convert&, const Item&>::value_type> values;
        values.reserve(items.size());
        for (const auto& item : items) {
            if (auto value = convert(item)) {
                values.push_back(std::move(*value));
            } else {
                Logger::shared()->error(std::string(failureText) + item.description());
            }
        }
        return values;
    }

  private:
    std::shared_ptr<QMPersistentContainer> persistentContainer_;
    std::shared_ptr<QMStoreOperationQueue> persistentContainerQueue_;
};

// Runs one step of a write; a store failure is logged after the step's text
// and ends the step. The caller decides whether the write goes on.
template <class Body>
bool attemptStoreStep(std::string_view failureText, Body&& body) {
    try {
        body();
        return true;
    } catch (const QMStoreError& error) {
        Logger::shared()->error(std::string(failureText) + error.localizedDescription());
        return false;
    }
}

}  // namespace qm
