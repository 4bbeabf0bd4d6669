/*
 * Keeps the current options in memory behind a lock and mirrors them in one database row. A change
 * goes to memory first and to the row through the write queue; fetch goes the other way.
 */
#include "agent/stores/OptionsPersistentStorage.h"

#include <optional>

#include "shared/base/Logger.h"

namespace qm {

OptionsPersistentStorage::OptionsPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                                                   std::shared_ptr<QMStoreOperationQueue> queue)
    : CoreDataBaseStorage(std::move(container), std::move(queue)) {}

// Reads the row before taking the lock, so getOptions is not held up by the query and an error
// leaves options_ untouched.
void OptionsPersistentStorage::fetch() {
    Logger::shared()->debug("Options Storage: Fetching items...");
    const std::optional<Options> stored = withViewContext([](QMStoreContext& context) {
        std::optional<Options> first;
        context.query(
            "SELECT \"debug\", \"allowSilentUninstall\" FROM \"OptionsItem\" ORDER BY \"pk\" LIMIT 1",
            [&](const QMStoreRow& row) {
                first.emplace();
                first->debug = row.boolean(0);
                first->allowSilentUninstall = row.boolean(1);
            });
        return first;
    });
    // No row means nothing was stored yet, which must not reset the options in memory.
    if (!stored) return;
    RWLock::WriteGuard guard(lock_);
    options_ = *stored;
}

void OptionsPersistentStorage::setOptions(Options options) {
    Logger::shared()->debug("Options Storage: Setting options " + options.description());
    {
        RWLock::WriteGuard guard(lock_);
        options_ = options;
    }
    // Captures a copy and calls a static method, because the write runs later and must not depend
    // on this object or the argument.
    enqueueWrite([options](QMStoreContext& context) { storeOptions(options, context); });
}

Options OptionsPersistentStorage::getOptions() const {
    RWLock::ReadGuard guard(lock_);
    return options_;
}

// A failure is logged, not raised, and its step tells whether the removal or the insertion failed.
void OptionsPersistentStorage::storeOptions(const Options& options, QMStoreContext& context) {
    const auto failure = context.replaceAll({"OptionsItem"}, [&](QMStoreContext& write) {
        write.execute("INSERT INTO \"OptionsItem\" (\"debug\", \"allowSilentUninstall\") VALUES (?, ?)",
                      {options.debug, options.allowSilentUninstall});
    });
    if (!failure) return;
    Logger::shared()->error((failure->step == QMStoreReplaceFailure::Step::removing
                                 ? "Options Storage: Error removing options. "
                                 : "Options Storage: Error setting options. ") +
                            failure->error.localizedDescription());
}

}  // namespace qm
