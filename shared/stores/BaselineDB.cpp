/*
 * Loads the baseline store and, once it is loaded, publishes a storage built on its container
 * through a shared slot that fetches read; before that a fetch answers with empty content.
 */
#include "shared/stores/BaselineDB.h"

#include "shared/foundation/MultiprocessRWLock.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/stores/BaselineStorage.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"

namespace qm {

BaselineDB::BaselineDB() = default;
BaselineDB::~BaselineDB() = default;

void BaselineDB::loadBaselineStore(std::function<void(bool)> completion) {
    // The load may outlast this object, so the callback holds only a weak reference; if the object
    // is gone by then, the completion still runs, with false.
    std::weak_ptr<BaselineDB> holder = weak_from_this();
    loadStore(std::string(baselineModelName), baselineStoreURL(), false,
              [holder, completion = std::move(completion)](bool success) {
                  if (const auto self = holder.lock()) {
                      self->storeLoaded(success, completion);
                  } else {
                      completion(false);
                  }
              });
}

void BaselineDB::storeLoaded(bool success, const std::function<void(bool)>& completion) {
    if (success) {
        // Without a container the slot stays as it was, yet the completion still gets true.
        if (auto container = persistentContainer()) {
            baselineStorage_.store(
                std::make_shared<BaselineStorage>(std::move(container), persistentContainerQueue(),
                                                  MultiprocessRWLock::create("QuillmarkBaselineDatabase"),
                                                  std::make_shared<QMTimeFormatter>()));
        }
    }
    completion(success);
}

CachedBaselineFiles BaselineDB::fetchBaseline() const {
    // This pointer keeps the storage alive through the fetch.
    const auto storage = baselineStorage();
    if (!storage) return {};
    return storage->fetchFiles();
}

}  // namespace qm
