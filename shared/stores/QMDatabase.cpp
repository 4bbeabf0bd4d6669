#include "shared/stores/QMDatabase.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "shared/base/Logger.h"
#include "shared/stores/QMStoreError.h"
#include "shared/stores/QMStoreModel.h"

namespace qm {
namespace {

// The product's folder does not exist on a machine's first start, and the
// store file cannot be created without it. The agent runs as root, so the
// folder it makes is root's.
void createStoreFolder(const std::string& url) {
    const std::filesystem::path folder = std::filesystem::path(url).parent_path();
    std::error_code ignored;
    if (folder.empty() || std::filesystem::exists(folder, ignored)) return;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);  // whatever the umask
}

}  // namespace

QMDatabase::QMDatabase()
    : queue_(std::make_shared<QMStoreOperationQueue>()),
      container_(std::make_shared<QMSharedSlot<QMPersistentContainer>>()) {}

QMDatabase::~QMDatabase() = default;

void QMDatabase::loadStore(const std::string& name, const std::string& url, bool readOnly,
                           std::function<void(bool)> completion) {
    const auto logger = Logger::shared();
    logger->debug("Storage Manager: Initializing storage " + name + "...");
    logger->debug("Storage Manager: Loading " + name + " store...");
    DispatchQueue::global().async(
        [name, url, readOnly, completion = std::move(completion), slot = container_, queue = queue_] {
            const auto logger = Logger::shared();
            try {
                const QMStoreModel* model = QMStoreModel::named(name);
                if (model == nullptr) throw QMStoreError("No model named " + name);
                if (!readOnly) createStoreFolder(url);
                slot->store(QMPersistentContainer::load(*model, url, readOnly));
            } catch (const std::exception& error) {
                logger->error("Storage Manager: Error creating storage. " + std::string(error.what()));
                if (completion) completion(false);
                return;
            }
            logger->debug("Storage Manager: " + name + " storage location " + url);
            // A store loaded again (an agent that restarts in its process)
            // is read by the completion: the writes queued before the load,
            // a stop's last ones among them, land first, or the copies read
            // now miss them for good.
            queue->waitUntilAllOperationsAreFinished();
            if (completion) completion(true);
        });
}

}  // namespace qm
