#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/QMStoreOperationQueue.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {

// One storage of the policy store on a temporary file, with its container and queue at hand so a
// test can look at the rows or build further storages of the same store.
template <class Storage>
class PolicyStorageTest : public ::testing::Test {
  protected:
    void SetUp() override { storage = makeStorage(); }
    // A write a test queued and did not wait for would otherwise still be
    // running as the process ends, on a store model already destroyed.
    void TearDown() override { queue->waitUntilAllOperationsAreFinished(); }

    // A storage that needs more than the container and the queue says so here.
    virtual std::unique_ptr<Storage> makeStorage() { return std::make_unique<Storage>(container, queue); }

    // What a fresh storage of the same store loads once every queued write is done.
    std::unique_ptr<Storage> fetchedAfresh() {
        queue->waitUntilAllOperationsAreFinished();
        auto fresh = makeStorage();
        fresh->fetch();
        return fresh;
    }

    TemporaryDirectory directory;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMPersistentContainer> container =
        QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false);
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
    std::unique_ptr<Storage> storage;
};

}  // namespace qm::test
