/*
 * Keeps one store file open through two SQLite connections, one for runOnView and one for write,
 * each behind its own mutex, so that reads need not wait for a write. Loading restricts the files,
 * opens the view, turns on write-ahead logging, creates, upgrades or checks the schema, and only
 * then opens the writer. Each loaded container is also noted in a process-wide list, which
 * closeAll empties. Once closed, a container throws QMStoreError from runOnView and write.
 */
#include "shared/stores/QMPersistentContainer.h"

#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "shared/sqlite/QMSQLiteFileAccess.h"
#include "shared/stores/QMStoreConnection.h"
#include "shared/stores/QMStoreError.h"
#include "shared/stores/QMStoreModel.h"

namespace qm {
namespace {

// SQLite keeps this number in the file's header and starts it at 0. It changes within the
// transaction, so a read in the same context sees a version that is not saved yet.
std::int64_t schemaVersion(QMStoreContext& context) {
    std::int64_t version = 0;
    context.query("PRAGMA user_version", [&](const QMStoreRow& row) { version = row.integer(0); });
    return version;
}

// Tables, indexes, views and triggers all have a row in sqlite_master. A database some other
// program filled without setting a version is therefore not taken for a new one.
bool isEmptyFile(QMStoreContext& context) {
    std::int64_t objects = 0;
    context.query("SELECT count(*) FROM sqlite_master",
                  [&](const QMStoreRow& row) { objects = row.integer(0); });
    return objects == 0;
}

// Every table of the model with at least its columns.
bool holdsModel(QMStoreContext& context, const QMStoreModel& model) {
    for (const QMStoreEntity& entity : model.entities) {
        std::set<std::string> columns;
        context.query("SELECT name FROM pragma_table_info(?)", {entity.name}, [&](const QMStoreRow& row) {
            if (auto name = row.text(0)) columns.insert(std::move(*name));
        });
        // A table that does not exist gives no rows, hence no "pk", and fails here. Columns beyond
        // the model's are accepted.
        if (!columns.contains("pk")) return false;
        for (const QMStoreAttribute& attribute : entity.attributes)
            if (!columns.contains(std::string(attribute.name))) return false;
    }
    return true;
}

// With a model at version 3, a file at 1 takes the steps to 2 and 3, and a file at 2 only the
// last. A file at 4 throws, and so does an older file opened read-only, since neither creation nor
// upgrade applies to it.
void checkSchema(QMStoreConnection& connection, const QMStoreModel& model, const std::string& path) {
    QMStoreContext context(
        connection, connection.isReadOnly() ? QMStoreContext::Mode::read : QMStoreContext::Mode::write);
    const std::int64_t version = schemaVersion(context);
    if (version == 0 && !connection.isReadOnly() && isEmptyFile(context)) {
        for (const std::string& statement : model.creationStatements()) context.execute(statement);
        context.save();
        return;
    }
    if (version >= 1 && version < model.version && !connection.isReadOnly()) {
        // The steps run in the order the model lists them, so they must be listed by rising
        // version.
        for (const QMStoreSchemaStep& step : model.steps) {
            if (step.toVersion <= version) continue;
            for (std::string_view statement : step.statements) context.execute(statement);
            context.execute("PRAGMA user_version = " + std::to_string(step.toVersion));
        }
        // Nothing of a step stays unless the store ends up whole.
        if (schemaVersion(context) == model.version && holdsModel(context, model)) {
            context.save();
            return;
        }
        throw QMStoreError("The file " + path + " could not be brought to " + std::string(model.name) +
                           " version " + std::to_string(model.version));
    }
    if (version != model.version)
        throw QMStoreError("The file " + path + " is not a store of " + std::string(model.name) +
                           " version " + std::to_string(model.version) + " (schema version " +
                           std::to_string(version) + ")");
    if (!holdsModel(context, model))
        throw QMStoreError("The file " + path + " does not hold the tables of " + std::string(model.name));
}

}  // namespace

QMPersistentContainer::QMPersistentContainer(const QMStoreModel& model, std::string path, bool readOnly)
    : model_(model), path_(std::move(path)), readOnly_(readOnly) {}

QMPersistentContainer::~QMPersistentContainer() = default;

namespace {

// Weak pointers, so that the list does not keep a container open after its last user lets go of
// it.
struct OpenContainers {
    std::mutex mutex;
    std::vector<std::weak_ptr<QMPersistentContainer>> containers;
};

OpenContainers& openContainers() {
    static OpenContainers* open = new OpenContainers;  // outlives every thread that loads a store
    return *open;
}

// Call it with that connection's mutex held, or close() could reset the connection between the
// check and its use.
void checkOpen(const std::unique_ptr<QMStoreConnection>& connection, const std::string& path) {
    if (!connection) throw QMStoreError("The store " + path + " is closed");
}

}  // namespace

// Waits for a running read and a running write, as both mutexes are taken together. A body passed
// to runOnView or write must not call it, because its own thread already holds one of them.
// Closing twice does no harm.
void QMPersistentContainer::close() noexcept {
    std::scoped_lock lock(viewMutex_, writeMutex_);
    writer_.reset();
    view_.reset();
}

void QMPersistentContainer::closeAll() noexcept {
    auto& open = openContainers();
    std::vector<std::weak_ptr<QMPersistentContainer>> containers;
    {
        // The list is taken out under its mutex and the containers are closed without it, so a
        // load elsewhere does not wait behind a long write.
        std::lock_guard lock(open.mutex);
        containers.swap(open.containers);
    }
    for (const auto& weak : containers)
        if (const auto container = weak.lock()) container->close();
}

std::shared_ptr<QMPersistentContainer> QMPersistentContainer::load(const QMStoreModel& model,
                                                                   const std::string& path, bool readOnly) {
    std::shared_ptr<QMPersistentContainer> container(new QMPersistentContainer(model, path, readOnly));
    if (!readOnly) {
        // The stores hold the policies, the administrators and the users of
        // maintenance modes: root's programs alone read them, and a standard
        // user hears of them only what the agent tells him. A file of an
        // earlier release is taken back too.
        try {
            // This comes before the first connection, so the files are restricted before SQLite
            // puts anything in them.
            restrictDatabaseFiles(path, QMFileAccess{0600, 0}, true);
        } catch (const std::system_error& error) {
            throw QMStoreError(error.what());
        }
    }
    container->view_ = std::make_unique<QMStoreConnection>(path, model, readOnly);
    if (!readOnly) {
        // Readers keep their snapshot while a writer commits, and a crash at
        // any point leaves the last committed state. The mode is kept in the
        // file; its companions are the "-wal" and "-shm" files beside it.
        container->view_->exec("PRAGMA journal_mode = WAL");
    }
    // Checked before the writer opens, so that the writer finds the tables in place. If this
    // throws, the container and its view go away and the caller gets nothing.
    checkSchema(*container->view_, model, path);
    container->writer_ = std::make_unique<QMStoreConnection>(path, model, readOnly);
    auto& open = openContainers();
    std::lock_guard lock(open.mutex);
    // Drops the entries of containers already gone, or the list would grow with every load.
    std::erase_if(open.containers, [](const auto& weak) { return weak.expired(); });
    open.containers.push_back(container);
    return container;
}

void QMPersistentContainer::runOnView(QMStoreContext::Mode mode,
                                      const std::function<void(QMStoreContext&)>& body) {
    // Held for the whole body, so bodies on the view run one at a time and must not call runOnView
    // again. The context is destroyed before the lock is released.
    std::lock_guard lock(viewMutex_);
    checkOpen(view_, path_);
    QMStoreContext context(*view_, mode);
    body(context);
}

void QMPersistentContainer::releaseMemory() noexcept {
    // A QMStoreError that left this noexcept method would end the process, so a connection that
    // fails is passed over and the other still gets its turn.
    const auto shrink = [](QMStoreConnection& connection) {
        try {
            connection.releaseMemory();
        } catch (const QMStoreError&) {
        }
    };
    {
        // The mutexes are taken one after the other, so reads can go on while this waits for a
        // long write.
        std::lock_guard lock(viewMutex_);
        if (view_) shrink(*view_);
    }
    std::lock_guard lock(writeMutex_);
    if (writer_) shrink(*writer_);
}

// Saves nothing itself: the body has to call save() on its context to keep its changes.
void QMPersistentContainer::write(const std::function<void(QMStoreContext&)>& body) {
    std::lock_guard lock(writeMutex_);
    checkOpen(writer_, path_);
    QMStoreContext context(*writer_, QMStoreContext::Mode::write);
    body(context);
}

}  // namespace qm
