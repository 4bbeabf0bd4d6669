#include "agent/endpoint-security/QMESMessageCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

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
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return component.substr(dot + 1);
}

bool isExecuteOpen(const QMESProcess& process, const es_event_open_t& open) {
    if (QMESMessageCreator::isInstallerOpeningPackage(process, open)) return true;
    const std::string filePath = open.file ? esText(open.file->path) : std::string();
    return QMBrowserUtils::getBrowserTypeForOpenExtensionFile(process.executable()->path(), filePath) !=
           QMBrowserType::none;
}

template <class E, class Wrapper>
QMESCreatedMessage<E> create(std::shared_ptr<Wrapper> esMessage, E eventType) {
    QMESCreatedMessage<E> created;
    const es_message_t& raw = *esMessage->esMessage();
    switch (notifyKindOf(eventType)) {
        case Kind::exec:
            created.execute =
                std::make_shared<QMESExecuteProcessEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::open: {
            // The tests read the launching process; the message keeps what
            // they already read.
            auto process = std::make_shared<QMESProcess>(raw.process);
            if (isExecuteOpen(*process, raw.event.open)) {
                auto open = std::make_shared<QMESExecuteOpenEventMessage<E>>(std::move(esMessage), eventType);
                open->setLaunchingProcess(std::move(process));
                created.execute = std::move(open);
            } else {
                auto open =
                    std::make_shared<QMESFilesystemOpenEventMessage<E>>(std::move(esMessage), eventType);
                open->setLaunchingProcess(std::move(process));
                created.filesystem = std::move(open);
            }
            break;
        }
        case Kind::mmap:
            if (isExecutableMapping(raw.event.mmap))
                created.execute =
                    std::make_shared<QMESExecuteProcessEventMessage<E>>(std::move(esMessage), eventType);
            else
                created.filesystem =
                    std::make_shared<QMESFilesystemEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::signal:
            created.execute =
                std::make_shared<QMESExecuteSignalEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::sudo:
            created.execute =
                std::make_shared<QMESExecuteSudoEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::close:
            created.filesystem =
                std::make_shared<QMESFilesystemCloseEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::setMode:
            created.filesystem =
                std::make_shared<QMESFilesystemModeEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::fcntl:
            created.filesystem = std::make_shared<QMESFcntlEventMessage<E>>(std::move(esMessage), eventType);
            break;
        case Kind::create:
        case Kind::exchangedata:
        case Kind::link:
        case Kind::rename:
        case Kind::setAttrList:
        case Kind::setExtAttr:
        case Kind::setFlags:
        case Kind::setOwner:
        case Kind::unlink:
        case Kind::readlink:
        case Kind::truncate:
        case Kind::lookup:
        case Kind::chdir:
        case Kind::getAttrList:
        case Kind::stat:
        case Kind::access:
        case Kind::chroot:
        case Kind::clone:
        case Kind::getExtAttr:
        case Kind::listExtAttr:
        case Kind::readdir:
        case Kind::deleteExtAttr:
        case Kind::fsGetPath:
        case Kind::setAcl:
        case Kind::searchfs:
        case Kind::copyfile:
            created.filesystem =
                std::make_shared<QMESFilesystemEventMessage<E>>(std::move(esMessage), eventType);
            break;
        default:
            break;
    }
    return created;
}

}  // namespace

QMESCreatedMessage<QMESNotifyEventType> QMESMessageCreator::createNotifyMessage(
    std::shared_ptr<QMESMessage> esMessage, QMESNotifyEventType eventType) {
    return create(std::move(esMessage), eventType);
}

QMESCreatedMessage<QMESAuthEventType> QMESMessageCreator::createAuthMessage(
    std::shared_ptr<QMESAuthMessage> esMessage, QMESAuthEventType eventType) {
    return create(std::shared_ptr<QMESMessage>(std::move(esMessage)), eventType);
}

bool QMESMessageCreator::isInstallerOpeningPackage(const QMESProcess& process,
                                                   const es_event_open_t& openEvent) {
    const std::string& executablePath = process.executable()->path();
    const bool isInstaller = std::string_view(executablePath).starts_with(QMFilePaths::InstallerAppPath) ||
                             executablePath == QMFilePaths::InstallerCommandLine;
    return isInstaller && isPackageFile(openEvent);
}

bool QMESMessageCreator::isPackageFile(const es_event_open_t& openEvent) {
    const std::string path = openEvent.file ? esText(openEvent.file->path) : std::string();
    const auto extension = extensionOf(path);
    if (!extension || extension->empty()) return false;
    if (openEvent.file && (openEvent.file->stat.st_mode & S_IFMT) == S_IFDIR) return false;
    const auto& packages = QMFileExtensions::PackageExtensions;
    return std::find(packages.begin(), packages.end(), *extension) != packages.end();
}

}  // namespace qm
