#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreContext.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/QMStoreOperationQueue.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {

// One storage of the policy store on a temporary file that a test can reopen, as at the agent's
// next start, to see what survives.
template <class Storage>
class ReopenedStorageTest : public ::testing::Test {
  protected:
    void SetUp() override { reopen(); }

    // A new container on the same file, as at the agent's next start.
    void reopen() {
        storage.reset();
        storage = std::make_unique<Storage>(
            QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false),
            queue);
    }
    void write(std::function<void(QMStoreContext&)> body) {
        storage->enqueueWrite(std::move(body));
        queue->waitUntilAllOperationsAreFinished();
    }

    TemporaryDirectory directory;
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
    std::unique_ptr<Storage> storage;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
};

}  // namespace qm::test
