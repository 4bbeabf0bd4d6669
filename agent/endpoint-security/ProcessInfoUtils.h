#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESEventMessages.h"
#include "agent/endpoint-security/QMESProcess.h"
#include "shared/disk/DiskTracker.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

class QMUsernameCache;

// Builds the QMProcessEvent a monitor decides on from a message, a process or
// a bare path. Nothing is kept between calls and nothing throws: a file on no
// known volume reads as unencrypted and local, a user id without a name as
// the empty text, an unreadable size as 0.
//
// Every record starts as a permitted execution with no policy, no maintenance
// id, no installer and no hashes; each operation fills what its source tells.
class ProcessInfoUtils {
  public:
    ProcessInfoUtils() = delete;

    // What an exec runs, as the exec's record tells it: the fields a repeated
    // execution is recognised by, which are all a decider answering from its
    // caches needs of the message. The path is the message's own text (its
    // executable's, or the launch proxy's first argument), and the user name
    // the one this thread was last given by the user-name cache: a repeat
    // answered from the caches copies neither. The program lives no longer
    // than the message, and its user name no longer than the thread's next
    // look-up in the user-name cache (the next executedProgram, or any other
    // user name this thread asks for meanwhile).
    struct ExecutedProgram {
        const std::string& path;
        const std::string& username;
        int64_t fileSize = 0;
        std::optional<CDHash> cdhash;
    };
    // Of the new image of an exec; without its CD hash for a caller that
    // reads the image's bytes itself and needs the hash only now and then.
    static ExecutedProgram executedProgram(const QMESProcess& newImage, bool withCDHash = true);
    // The same with the user names of `usernames`, which the caller holds.
    static ExecutedProgram executedProgram(const QMESProcess& newImage, bool withCDHash,
                                           QMUsernameCache& usernames);

    // The program a process opens for execution (an installer package, a
    // browser extension); bundlePath stands for both bundle paths.
    template <class EventType>
    static QMProcessEvent getProcessEvent(const QMESExecuteOpenEventMessage<EventType>& openMessage,
                                          std::string timeStarted, std::string bundlePath);

    // An exec or an executable mapping. For an exec the new image shares the
    // launching process's pid, which is the one recorded; the path is the
    // program the launch proxy is about to become, while bundle, size, disk
    // and hash stay those of the executable as it came. None without a
    // process.
    template <class EventType>
    static std::optional<QMProcessEvent> getProcessEvent(
        const QMESExecuteProcessEventMessage<EventType>& executeMessage, std::string timeStarted);
    // The same, from the program already taken from the message's process,
    // which must be present.
    template <class EventType>
    static QMProcessEvent getProcessEvent(const QMESExecuteProcessEventMessage<EventType>& executeMessage,
                                          std::string timeStarted, ExecutedProgram program);
    // The same with the volume of the new image's executable as the caller
    // read it already.
    template <class EventType>
    static QMProcessEvent getProcessEvent(const QMESExecuteProcessEventMessage<EventType>& executeMessage,
                                          std::string timeStarted, const ExecutedProgram& program,
                                          const std::optional<DiskInfo>& disk);
    // The volume whose fields an exec's record takes: that of the new
    // image's executable as it came.
    static std::optional<DiskInfo> diskOf(const QMESProcess& newImage);

    // The mapped executable with the mapping process's pid and user.
    template <class EventType>
    static std::optional<QMProcessEvent> getMappingProcessEvent(
        const QMESExecuteProcessEventMessage<EventType>& message, std::string timeStarted);

    // The file a process issued an fcntl on, with the issuing process's pid,
    // user and executable size. None without a source file.
    template <class EventType>
    static std::optional<QMProcessEvent> getProcessEvent(const QMESFcntlEventMessage<EventType>& fcntlMessage,
                                                         std::string timeStarted);

    static QMProcessEvent getProcessEvent(const QMESProcess& process, std::string timeStarted);

    // A program known by path. A bundle stands for its executable; a negative
    // pid asks for the running process of that program (and its user when
    // none is given). The arguments are one empty text.
    static QMProcessEvent getProcessEvent(const std::string& path, std::string timeStarted, int32_t pid,
                                          std::optional<std::string> username, QMEventActionType eventType);

    // A new executable an installer wrote.
    static QMProcessEvent getInstallProcessEvent(const std::string& filePath,
                                                 const std::string& installerPath, int32_t pid,
                                                 std::string timeStarted, int64_t fileSize,
                                                 std::optional<std::string> username,
                                                 std::optional<std::string> maintenanceId,
                                                 std::string installedBy);

    // The pid of a running program: by exact executable path for a path
    // without extension; for a bundle (searchInBundle) the first process under
    // the bundle whose executable is named after the bundle's stem; otherwise
    // none. Lists every process, so only asked for when no pid is known.
    static std::optional<int32_t> getPid(const std::string& path, bool searchInBundle);
};

#define QM_PROCESS_INFO_DECLARE(E)                                                                          \
    extern template QMProcessEvent ProcessInfoUtils::getProcessEvent(const QMESExecuteOpenEventMessage<E>&, \
                                                                     std::string, std::string);             \
    extern template std::optional<QMProcessEvent> ProcessInfoUtils::getProcessEvent(                        \
        const QMESExecuteProcessEventMessage<E>&, std::string);                                             \
    extern template QMProcessEvent ProcessInfoUtils::getProcessEvent(                                       \
        const QMESExecuteProcessEventMessage<E>&, std::string, ExecutedProgram);                            \
    extern template QMProcessEvent ProcessInfoUtils::getProcessEvent(                                       \
        const QMESExecuteProcessEventMessage<E>&, std::string, const ExecutedProgram&,                      \
        const std::optional<DiskInfo>&);                                                                    \
    extern template std::optional<QMProcessEvent> ProcessInfoUtils::getMappingProcessEvent(                 \
        const QMESExecuteProcessEventMessage<E>&, std::string);                                             \
    extern template std::optional<QMProcessEvent> ProcessInfoUtils::getProcessEvent(                        \
        const QMESFcntlEventMessage<E>&, std::string);
QM_PROCESS_INFO_DECLARE(QMESNotifyEventType)
QM_PROCESS_INFO_DECLARE(QMESAuthEventType)
#undef QM_PROCESS_INFO_DECLARE

}  // namespace qm
