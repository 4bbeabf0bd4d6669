/*
 * Turns a delivered event into its typed message, choosing the class from the event kind. One path
 * takes a wrapper that already exists and allocates the typed message beside it; the other takes a
 * raw AUTH message and, where it can, builds wrapper and typed message together. Both expand the
 * same kind table inside a switch and paste its message column onto a macro prefix to get the
 * statement to run. Opens and mappings are the exception: their event is read first to tell
 * execute from file-system use. A kind without a row leaves both result pointers null.
 */
#include "agent/endpoint-security/QMESMessageCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "agent/endpoint-security/QMESMessagePool.h"
#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMFileExtensions.h"

namespace qm {
namespace {

using Kind = QMESNotifyEventType;

// The suffix of the last path component: none when it has no dot, or when
// its only dot is its first character.
std::optional<std::string_view> extensionOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "/a/tool.tar.gz" gives "gz" and "/a/.pkg" gives none, while "/a/tool." gives an empty suffix
    // rather than none, so callers must test for both. The view points into the caller's string
    // and must not outlive it.
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return component.substr(dot + 1);
}

// An open counts as execute when an installer opens a package, or when the browser lookup
// recognises the process and file as a browser opening an extension file. An event without a file
// passes an empty path to that lookup.
bool isExecuteOpen(const QMESProcess& process, const es_event_open_t& open) {
    if (QMESMessageCreator::isInstallerOpeningPackage(process, open)) return true;
    const std::string filePath = open.file ? esText(open.file->path) : std::string();
    return QMBrowserUtils::getBrowserTypeForOpenExtensionFile(process.executable()->path(), filePath) !=
           QMBrowserType::none;
}

template <template <class> class Message, class E>
std::shared_ptr<Message<E>> make(std::shared_ptr<QMESMessage> esMessage, E eventType) {
    return std::allocate_shared<Message<E>>(QMESMessageAllocator<Message<E>>(), std::move(esMessage),
                                            eventType);
}

// The tests read the launching process; the message keeps what they already
// read.
template <class E>
void createOpen(QMESCreatedMessage<E>& created, std::shared_ptr<QMESMessage> esMessage, E eventType) {
    // This reference reaches through the wrapper, so everything needed from it is read before a
    // branch moves `esMessage` away.
    const es_message_t& raw = *esMessage->esMessage();
    auto process = std::make_shared<QMESProcess>(raw.process);
    if (isExecuteOpen(*process, raw.event.open)) {
        auto open = make<QMESExecuteOpenEventMessage>(std::move(esMessage), eventType);
        open->setLaunchingProcess(std::move(process));
        created.execute = std::move(open);
    } else {
        auto open = make<QMESFilesystemOpenEventMessage>(std::move(esMessage), eventType);
        open->setLaunchingProcess(std::move(process));
        created.filesystem = std::move(open);
    }
}

template <class E>
void createMapping(QMESCreatedMessage<E>& created, std::shared_ptr<QMESMessage> esMessage, E eventType) {
    // The condition reads the event before either branch gives the wrapper up.
    if (isExecutableMapping(esMessage->esMessage()->event.mmap))
        created.execute = make<QMESExecuteProcessEventMessage>(std::move(esMessage), eventType);
    else
        created.filesystem = make<QMESFilesystemEventMessage>(std::move(esMessage), eventType);
}

// The class column of the kind table.
#define QM_ES_CREATE_executeProcess \
    created.execute = make<QMESExecuteProcessEventMessage>(std::move(esMessage), eventType)
#define QM_ES_CREATE_executeSignal \
    created.execute = make<QMESExecuteSignalEventMessage>(std::move(esMessage), eventType)
#define QM_ES_CREATE_executeSudo \
    created.execute = make<QMESExecuteSudoEventMessage>(std::move(esMessage), eventType)
#define QM_ES_CREATE_filesystem \
    created.filesystem = make<QMESFilesystemEventMessage>(std::move(esMessage), eventType)
#define QM_ES_CREATE_filesystemClose \
    created.filesystem = make<QMESFilesystemCloseEventMessage>(std::move(esMessage), eventType)
#define QM_ES_CREATE_filesystemMode \
    created.filesystem = make<QMESFilesystemModeEventMessage>(std::move(esMessage), eventType)
#define QM_ES_CREATE_fcntl created.filesystem = make<QMESFcntlEventMessage>(std::move(esMessage), eventType)
// The kind alone does not settle the class for these entries, so they call a function that looks
// at the event.
#define QM_ES_CREATE_byOpener createOpen(created, std::move(esMessage), eventType)
#define QM_ES_CREATE_byMapping createMapping(created, std::move(esMessage), eventType)

// Serves AUTH and NOTIFY alike, because notifyKindOf brings both onto the one set of kinds the
// table lists. With no matching row the wrapper is dropped on return, and an AUTH wrapper nobody
// else holds then answers allow, uncached.
template <class E>
QMESCreatedMessage<E> create(std::shared_ptr<QMESMessage> esMessage, E eventType) {
    QMESCreatedMessage<E> created;
    switch (notifyKindOf(eventType)) {
// A row whose message column is `fcntl` runs QM_ES_CREATE_fcntl here and QM_ES_BLOCK_fcntl in
// createInBlock, so a new word in that column needs a macro of each prefix to compile. The
// definition is dropped after use so that createInBlock can give its own.
#define QM_ES_ON_MESSAGE(c, message, access, source, destination) \
    case Kind::c:                                                 \
        QM_ES_CREATE_##message;                                   \
        break;
        QM_ES_EVENT_KINDS(QM_ES_MESSAGE_ROW)
#undef QM_ES_ON_MESSAGE
        default:
            break;
    }
    return created;
}

// The same for a delivered AUTH message, each typed message made in one block
// with its wrapper. An open is told apart by its launching process, read
// through a record of its own: its wrapper is made, and its guard armed,
// before that.
template <template <class> class Message>
std::shared_ptr<Message<QMESAuthEventType>> inBlock(es_client_t* esClient, const es_message_t* esMessage,
                                                    const std::shared_ptr<QMESDeadlineGuard>& guard,
                                                    QMESAuthEventType eventType) {
    // The returned pointer owns the whole block: holding the typed message also keeps the wrapper
    // alive, and with it the pending answer.
    return QMESAuthMessage::createWith<Message<QMESAuthEventType>>(esClient, esMessage, guard, eventType);
}

#define QM_ES_IN_BLOCK(Class) inBlock<Class>(esClient, esMessage, guard, eventType)
#define QM_ES_BLOCK_executeProcess created.execute = QM_ES_IN_BLOCK(QMESExecuteProcessEventMessage)
#define QM_ES_BLOCK_executeSignal created.execute = QM_ES_IN_BLOCK(QMESExecuteSignalEventMessage)
#define QM_ES_BLOCK_executeSudo created.execute = QM_ES_IN_BLOCK(QMESExecuteSudoEventMessage)
#define QM_ES_BLOCK_filesystem created.filesystem = QM_ES_IN_BLOCK(QMESFilesystemEventMessage)
#define QM_ES_BLOCK_filesystemClose created.filesystem = QM_ES_IN_BLOCK(QMESFilesystemCloseEventMessage)
#define QM_ES_BLOCK_filesystemMode created.filesystem = QM_ES_IN_BLOCK(QMESFilesystemModeEventMessage)
#define QM_ES_BLOCK_fcntl created.filesystem = QM_ES_IN_BLOCK(QMESFcntlEventMessage)
// The argument is evaluated before createOpen's body starts, which is what arms the guard ahead of
// reading the process. Wrapper and typed message take separate blocks here.
#define QM_ES_BLOCK_byOpener \
    createOpen(created, QMESAuthMessage::create(esClient, esMessage, guard), eventType)
// The mapping is tested on the raw message, before any wrapper exists, because the block's type
// depends on the class chosen.
#define QM_ES_BLOCK_byMapping                                             \
    if (isExecutableMapping(esMessage->event.mmap))                       \
        created.execute = QM_ES_IN_BLOCK(QMESExecuteProcessEventMessage); \
    else                                                                  \
        created.filesystem = QM_ES_IN_BLOCK(QMESFilesystemEventMessage)

QMESCreatedMessage<QMESAuthEventType> createInBlock(es_client_t* esClient, const es_message_t* esMessage,
                                                    const std::shared_ptr<QMESDeadlineGuard>& guard,
                                                    QMESAuthEventType eventType) {
    QMESCreatedMessage<QMESAuthEventType> created;
    switch (notifyKindOf(eventType)) {
// Each case returns instead of breaking. A break would reach the code after the switch, which
// would wrap the same message a second time and answer allow for it at once.
#define QM_ES_ON_MESSAGE(c, message, access, source, destination) \
    case Kind::c:                                                 \
        QM_ES_BLOCK_##message;                                    \
        return created;
        QM_ES_EVENT_KINDS(QM_ES_MESSAGE_ROW)
#undef QM_ES_ON_MESSAGE
        default:
            break;
    }
    // No class reads this kind: the wrapper answers for it as it goes.
    QMESAuthMessage::create(esClient, esMessage, guard);
    return created;
}

}  // namespace

// `guard` must not be null, since arming goes through it unchecked.
QMESCreatedMessage<QMESAuthEventType> QMESMessageCreator::createAuthMessage(
    es_client_t* esClient, const es_message_t* esMessage, const std::shared_ptr<QMESDeadlineGuard>& guard,
    QMESAuthEventType eventType) {
    return createInBlock(esClient, esMessage, guard, eventType);
}

QMESCreatedMessage<QMESNotifyEventType> QMESMessageCreator::createNotifyMessage(
    std::shared_ptr<QMESMessage> esMessage, QMESNotifyEventType eventType) {
    return create(std::move(esMessage), eventType);
}

// The guard was armed when this wrapper was created, so the deadline is already covered while the
// class is chosen.
QMESCreatedMessage<QMESAuthEventType> QMESMessageCreator::createAuthMessage(
    std::shared_ptr<QMESAuthMessage> esMessage, QMESAuthEventType eventType) {
    return create(std::shared_ptr<QMESMessage>(std::move(esMessage)), eventType);
}

bool QMESMessageCreator::isInstallerOpeningPackage(const QMESProcess& process,
                                                   const es_event_open_t& openEvent) {
    const std::string& executablePath = process.executable()->path();
    // The application is matched by prefix, so an executable deeper inside that path counts too,
    // while the command-line tool must match exactly.
    const bool isInstaller = std::string_view(executablePath).starts_with(QMFilePaths::InstallerAppPath) ||
                             executablePath == QMFilePaths::InstallerCommandLine;
    return isInstaller && isPackageFile(openEvent);
}

bool QMESMessageCreator::isPackageFile(const es_event_open_t& openEvent) {
    // Kept in a named string because the extension found below is a view into it.
    const std::string path = openEvent.file ? esText(openEvent.file->path) : std::string();
    const auto extension = extensionOf(path);
    if (!extension || extension->empty()) return false;
    // The mode also carries permission bits, so the type is masked out first: a folder with mode
    // 040755 gives 040000, which is S_IFDIR, and is turned down whatever its suffix.
    if (openEvent.file && (openEvent.file->stat.st_mode & S_IFMT) == S_IFDIR) return false;
    const auto& packages = QMFileExtensions::PackageExtensions;
    return std::find(packages.begin(), packages.end(), *extension) != packages.end();
}

}  // namespace qm
