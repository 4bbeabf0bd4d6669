/*
 * Turns raw Endpoint Security messages into typed properties such as access type, files,
 * processes, signal and sudo details. A getter hands a lambda to its QMESLazy member, which reads
 * the record through raw() when no value is there yet; the setter fills the same member. The
 * file-system getters pass through accessOf, sourceOf and destinationOf, three switches generated
 * from one kind table, so a table row decides what a kind reports. These switches work on NOTIFY
 * kinds, which AUTH kinds are mapped to at construction. respond() hands an answer to the AUTH
 * wrapper and sends nothing for NOTIFY messages.
 */
#include "agent/endpoint-security/QMESEventMessages.h"

#include <utility>

#include "shared/foundation/QMTimeHelpers.h"

namespace qm {
namespace {

using Kind = QMESNotifyEventType;

// The result is a file object even for a null record, which then reads as an empty path and size
// 0. Callers that mean "no file" return a null pointer instead.
std::shared_ptr<QMESFile> fileOf(const es_file_t* file) {
    return std::make_shared<QMESFile>(file);
}

// A file built from values: a path that was put together, with the mode and
// size of the file it stands for.
std::shared_ptr<QMESFile> builtFile(std::string path, const es_file_t* like) {
    // The false marks the path as not truncated. Without a model file, mode and size are both 0.
    return std::make_shared<QMESFile>(std::move(path), false, like ? like->stat.st_mode : uint16_t{0},
                                      like ? like->stat.st_size : int64_t{0});
}

// A null record gives the same empty string as an empty path, so joinedOrEmpty has one test for
// both.
std::string pathOf(const es_file_t* file) {
    return file ? esText(file->path) : std::string();
}

// The directory joined with the name; empty when the directory's path is.
std::string joinedOrEmpty(const es_file_t* directory, const es_string_token_t& name) {
    // Without the early return, an empty directory and "new.txt" would give "new.txt", a relative
    // path that looks complete. The empty result says instead that the location is unknown.
    const std::string directoryPath = pathOf(directory);
    if (directoryPath.empty()) return {};
    return joinPath(directoryPath, esText(name));
}

// Built from values: the created file of `create`.
std::shared_ptr<QMESFile> createdFile(const es_event_create_t& create) {
    // The destination is a union, and destination_type tells which member holds data, so it has to
    // be checked before either is read. An existing file lends its own mode and size; a new one
    // takes its mode from the event and has size 0.
    if (create.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        const es_file_t* existing = create.destination.existing_file;
        return builtFile(pathOf(existing), existing);
    }
    return std::make_shared<QMESFile>(
        joinedOrEmpty(create.destination.new_path.dir, create.destination.new_path.filename), false,
        create.destination.new_path.mode, 0);
}

// The directory's own record with the looked-up path in place of its path;
// joined whatever the directory's path is.
std::shared_ptr<QMESFile> lookedUpFile(const es_event_lookup_t& lookup) {
    // fileOf makes a fresh object, so replacing its path touches no other file. Mode and size stay
    // those of the directory: an empty directory path of size 64 and "rel/x" give "rel/x" with
    // size 64.
    auto file = fileOf(lookup.source_dir);
    file->setPath(joinPath(pathOf(lookup.source_dir), esText(lookup.relative_target)));
    return file;
}

// Mode and size come from the source, because that is the file found at the destination after the
// move. Renaming a 12-byte file over a 99-byte one therefore reports the existing path with size
// 12.
std::shared_ptr<QMESFile> renameDestination(const es_event_rename_t& rename) {
    const std::string path =
        rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE
            ? pathOf(rename.destination.existing_file)
            : joinedOrEmpty(rename.destination.new_path.dir, rename.destination.new_path.filename);
    return builtFile(path, rename.source);
}

// The message columns of the kind table, read for the NOTIFY kind (an AUTH
// kind reads its NOTIFY kind's).
#define QM_ES_ACCESS__ std::nullopt
// The table's access word is pasted onto this prefix, so a new word in the table needs a macro
// here. The bodies use the names Access and event, which must be in scope wherever the table is
// expanded.
#define QM_ES_ACCESS_read Access::read
#define QM_ES_ACCESS_write Access::write
#define QM_ES_ACCESS_move Access::move
#define QM_ES_ACCESS_delete_ Access::delete_
// fflag holds the kernel's FREAD and FWRITE bits, not the O_ values given to open(2). FREAD alone
// gives read; FREAD together with FWRITE gives write.
#define QM_ES_ACCESS_byOpenFlags (event.open.fflag & FWRITE) ? Access::write : Access::read
#define QM_ES_ACCESS_byModified event.close.modified ? Access::write : Access::read
#define QM_ES_ACCESS_byMapping mappingAccess(event.mmap)

#define QM_ES_FILE__ nullptr
// The argument is put after "event." as text, so it can be a dotted path into the event union,
// such as unlink.target.
#define QM_ES_FILE_file(member) fileOf(event.member)
#define QM_ES_FILE_created createdFile(event.create)
#define QM_ES_FILE_lookedUp lookedUpFile(event.lookup)
#define QM_ES_FILE_renamed renameDestination(event.rename)
// The target directory joined with the target name, with the mode and size of
// the source.
#define QM_ES_FILE_joined(record, name) \
    builtFile(joinedOrEmpty(event.record.target_dir, event.record.name), event.record.source)

// An executable mapping counts as a write, and so does a writable shared one. ES_PROT_WRITE on a
// private mapping does not decide it alone, since private changes stay out of the file. Read and
// write protection with ES_MAP_SHARED gives write; read protection with ES_MAP_PRIVATE and
// ES_MAP_RESILIENT_MEDIA gives read.
QMESFilesystemAccessType mappingAccess(const es_event_mmap_t& mmap) {
    const bool writes =
        isExecutableMapping(mmap) || ((mmap.protection & ES_PROT_WRITE) && (mmap.flags & ES_MAP_SHARED));
    return writes ? QMESFilesystemAccessType::write : QMESFilesystemAccessType::read;
}

// The kind must belong to this very message: the chosen case decides which member of the event
// union is read. Kinds without a row fall to the default and have no access type.
std::optional<QMESFilesystemAccessType> accessOf(Kind kind, const es_message_t& message) {
    using Access = QMESFilesystemAccessType;
    const es_events_t& event = message.event;
    switch (kind) {
#define QM_ES_ON_MESSAGE(c, message, access, source, destination) \
    case Kind::c:                                                 \
        return QM_ES_ACCESS_##access;
        // The rows expand while QM_ES_ON_MESSAGE picks the access column. The undef after it lets
        // the next function define the macro again for its own column.
        QM_ES_EVENT_KINDS(QM_ES_MESSAGE_ROW)
#undef QM_ES_ON_MESSAGE
        default:
            return std::nullopt;
    }
}

// A null pointer means that the kind names no source. That differs from a file with an empty path,
// which exists but whose location could not be put together.
std::shared_ptr<QMESFile> sourceOf(Kind kind, const es_message_t& message) {
    const es_events_t& event = message.event;
    switch (kind) {
#define QM_ES_ON_MESSAGE(c, message, access, source, destination) \
    case Kind::c:                                                 \
        return QM_ES_FILE_##source;
        QM_ES_EVENT_KINDS(QM_ES_MESSAGE_ROW)
#undef QM_ES_ON_MESSAGE
        default:
            return nullptr;
    }
}

std::shared_ptr<QMESFile> destinationOf(Kind kind, const es_message_t& message) {
    const es_events_t& event = message.event;
    switch (kind) {
#define QM_ES_ON_MESSAGE(c, message, access, source, destination) \
    case Kind::c:                                                 \
        return QM_ES_FILE_##destination;
        QM_ES_EVENT_KINDS(QM_ES_MESSAGE_ROW)
#undef QM_ES_ON_MESSAGE
        default:
            return nullptr;
    }
}

}  // namespace

// Executable protection decides alone, whatever the flags. Otherwise a private readable mapping
// counts unless a resilient flag is set: ES_PROT_READ with ES_MAP_PRIVATE is true, and adding
// ES_MAP_RESILIENT_CODESIGN makes it false.
bool isExecutableMapping(const es_event_mmap_t& event) {
    if (event.protection & ES_PROT_EXEC) return true;
    return (event.protection & ES_PROT_READ) && (event.flags & ES_MAP_PRIVATE) &&
           !(event.flags & ES_MAP_RESILIENT_CODESIGN) && !(event.flags & ES_MAP_RESILIENT_MEDIA);
}

// Slashes are trimmed just where the two parts meet and at the end of the name; those inside, and
// parts like "..", stay as given. For "/a/b/" and "/c.txt", directoryEnd goes from 5 to 4 and
// nameStart to 1, which gives "/a/b/c.txt".
std::string joinPath(const std::string& directory, const std::string& name) {
    size_t directoryEnd = directory.size();
    while (directoryEnd > 0 && directory[directoryEnd - 1] == '/') --directoryEnd;
    size_t nameStart = 0;
    while (nameStart < name.size() && name[nameStart] == '/') ++nameStart;
    // The scan stops at nameStart, so a name made of slashes alone leaves an empty range and adds
    // nothing.
    size_t nameEnd = name.size();
    while (nameEnd > nameStart && name[nameEnd - 1] == '/') --nameEnd;

    std::string joined;
    // A directory of slashes alone is trimmed to nothing, as an empty one is, but must stay
    // absolute: "/" and "x" give "/x", while "" and "x" give "x".
    if (directoryEnd == 0 && !directory.empty())
        joined.push_back('/');  // the root itself
    else
        joined.assign(directory, 0, directoryEnd);
    if (nameEnd > nameStart) {
        // No separator is added after the root, which already ends in one, nor after an empty
        // directory, where it would turn a relative name into an absolute path.
        if (!joined.empty() && joined.back() != '/') joined += '/';
        joined.append(name, nameStart, nameEnd - nameStart);
    }
    return joined;
}

// ---- Common properties ----------------------------------------------------

QMESEventMessageCore::QMESEventMessageCore(std::shared_ptr<QMESMessage> esMessage, QMESNotifyEventType kind)
    : esMessage_(std::move(esMessage)), wrapper_(esMessage_.get()), kind_(kind) {}

// esMessage_ stays empty here, because a counted pointer to the wrapper would make the shared
// block keep itself alive for ever. raw() still works, as it goes through wrapper_, which both
// constructors set.
QMESEventMessageCore::QMESEventMessageCore(QMESAuthMessage& inBlock, QMESNotifyEventType kind)
    : wrapper_(&inBlock), inBlockAuth_(&inBlock), kind_(kind) {}

// Combines whole seconds and nanoseconds: 1'700'000'000 s and 250'000'000 ns become
// 1'700'000'000'250 ms since the epoch.
QMESEventMessageCore::Date QMESEventMessageCore::timeStarted() const {
    return timeStarted_.get([this] {
        const timespec& time = raw().time;
        return systemTimeFromSeconds(time.tv_sec, time.tv_nsec);
    });
}

void QMESEventMessageCore::setTimeStarted(Date value) {
    timeStarted_.set(value);
}

// This is the process that caused the event. For an exec it is the one that asked for the new
// image, while process() describes that image. The reference points into this message and must not
// outlive it.
const std::shared_ptr<QMESProcess>& QMESEventMessageCore::launchingProcess() const {
    return launchingProcess_.get([this] { return std::make_shared<QMESProcess>(raw().process); });
}

void QMESEventMessageCore::setLaunchingProcess(std::shared_ptr<QMESProcess> value) {
    launchingProcess_.set(std::move(value));
}

bool QMESEventMessageCore::respond(const QMESAuthResult& result, const std::function<void()>* beforeSending) {
    // A message made in one block already knows its AUTH wrapper. Otherwise the cast finds it, and
    // yields null for a NOTIFY wrapper.
    auto* auth = inBlockAuth_ ? inBlockAuth_ : dynamic_cast<QMESAuthMessage*>(esMessage_.get());
    if (!auth) {
        // The callback still runs for a NOTIFY message, although nothing is sent. Both tests are
        // needed: the pointer may be null, and calling an empty std::function throws.
        if (beforeSending && *beforeSending) (*beforeSending)();
        return true;
    }
    // respondOnce settles which of several callers answers, so its result is passed on unchanged.
    return auth->respondOnce(result, beforeSending);
}

// ---- Execute family -------------------------------------------------------

template <class E>
const std::shared_ptr<QMESProcess>& QMESExecuteProcessEventMessage<E>::process() const {
    // The return type is spelled out because the branches return a shared pointer and a plain
    // nullptr, which a lambda cannot deduce as one type.
    return process_.get([this]() -> std::shared_ptr<QMESProcess> {
        const es_message_t& message = this->raw();
        // kind() is the NOTIFY kind for AUTH messages too, so one case serves both.
        switch (this->kind()) {
            case Kind::exec:
                return std::make_shared<QMESProcess>(message.event.exec);
            case Kind::mmap: {
                // A second object is built from the same record as launchingProcess(), so that
                // replacing its executable leaves the launching process with its own.
                auto process = std::make_shared<QMESProcess>(message.process);
                process->setExecutable(fileOf(message.event.mmap.source));
                return process;
            }
            default:
                return nullptr;
        }
    });
}

template <class E>
void QMESExecuteProcessEventMessage<E>::setProcess(std::shared_ptr<QMESProcess> value) {
    process_.set(std::move(value));
}

// Reads the open member of the event union unconditionally, so this class must be used just for
// open messages. The other single-event classes below have the same precondition.
template <class E>
const std::shared_ptr<QMESFile>& QMESExecuteOpenEventMessage<E>::executeOpenFile() const {
    return executeOpenFile_.get([this] { return fileOf(this->raw().event.open.file); });
}

template <class E>
void QMESExecuteOpenEventMessage<E>::setExecuteOpenFile(std::shared_ptr<QMESFile> value) {
    executeOpenFile_.set(std::move(value));
}

// The process here is the receiver of the signal; launchingProcess() is the sender.
template <class E>
const std::shared_ptr<QMESProcess>& QMESExecuteSignalEventMessage<E>::process() const {
    return process_.get([this] { return std::make_shared<QMESProcess>(this->raw().event.signal.target); });
}

template <class E>
void QMESExecuteSignalEventMessage<E>::setProcess(std::shared_ptr<QMESProcess> value) {
    process_.set(std::move(value));
}

// A value read from the event is present even when it is 0, so an empty optional can come just
// from setSignal.
template <class E>
std::optional<int32_t> QMESExecuteSignalEventMessage<E>::signal() const {
    return signal_.get([this] { return std::optional<int32_t>(this->raw().event.signal.sig); });
}

template <class E>
void QMESExecuteSignalEventMessage<E>::setSignal(std::optional<int32_t> value) {
    signal_.set(value);
}

template <class E>
const std::string& QMESExecuteSudoEventMessage<E>::command() const {
    return command_.get([this] { return esText(this->raw().event.sudo.command); });
}

template <class E>
void QMESExecuteSudoEventMessage<E>::setCommand(std::string value) {
    command_.set(std::move(value));
}

// Tells whether sudo accepted the request, so the command may be one that was refused.
template <class E>
bool QMESExecuteSudoEventMessage<E>::success() const {
    return success_.get([this] { return this->raw().event.sudo.success; });
}

template <class E>
void QMESExecuteSudoEventMessage<E>::setSuccess(bool value) {
    success_.set(value);
}

template <class E>
const std::string& QMESExecuteSudoEventMessage<E>::fromUsername() const {
    return fromUsername_.get([this] { return esText(this->raw().event.sudo.from_username); });
}

template <class E>
void QMESExecuteSudoEventMessage<E>::setFromUsername(std::string value) {
    fromUsername_.set(std::move(value));
}

// ---- File-system family ---------------------------------------------------

template <class E>
std::optional<QMESFilesystemAccessType> QMESFilesystemEventMessage<E>::filesystemAccessType() const {
    // A kind without an access type gives an empty optional, which callers must tell apart from
    // read.
    return filesystemAccessType_.get([this] { return accessOf(this->kind(), this->raw()); });
}

template <class E>
void QMESFilesystemEventMessage<E>::setFilesystemAccessType(std::optional<QMESFilesystemAccessType> value) {
    filesystemAccessType_.set(value);
}

template <class E>
const std::shared_ptr<QMESFile>& QMESFilesystemEventMessage<E>::sourceFile() const {
    return sourceFile_.get([this] { return sourceOf(this->kind(), this->raw()); });
}

template <class E>
void QMESFilesystemEventMessage<E>::setSourceFile(std::shared_ptr<QMESFile> value) {
    sourceFile_.set(std::move(value));
}

template <class E>
const std::shared_ptr<QMESFile>& QMESFilesystemEventMessage<E>::destinationFile() const {
    return destinationFile_.get([this] { return destinationOf(this->kind(), this->raw()); });
}

template <class E>
void QMESFilesystemEventMessage<E>::setDestinationFile(std::shared_ptr<QMESFile> value) {
    destinationFile_.set(std::move(value));
}

// The access type is worked out from the raw event, not from this property, so setFlags does not
// change filesystemAccessType(). The same holds for setModified on a close message.
template <class E>
int32_t QMESFilesystemOpenEventMessage<E>::flags() const {
    return flags_.get([this] { return this->raw().event.open.fflag; });
}

template <class E>
void QMESFilesystemOpenEventMessage<E>::setFlags(int32_t value) {
    flags_.set(value);
}

// This is the mode being asked for in the event, not the mode stored in the source file's record.
template <class E>
uint16_t QMESFilesystemModeEventMessage<E>::mode() const {
    return mode_.get([this] { return this->raw().event.setmode.mode; });
}

template <class E>
void QMESFilesystemModeEventMessage<E>::setMode(uint16_t value) {
    mode_.set(value);
}

template <class E>
bool QMESFilesystemCloseEventMessage<E>::modified() const {
    return modified_.get([this] { return this->raw().event.close.modified; });
}

template <class E>
void QMESFilesystemCloseEventMessage<E>::setModified(bool value) {
    modified_.set(value);
}

template <class E>
int32_t QMESFcntlEventMessage<E>::cmd() const {
    return cmd_.get([this] { return this->raw().event.fcntl.cmd; });
}

template <class E>
void QMESFcntlEventMessage<E>::setCmd(int32_t value) {
    cmd_.set(value);
}

// The member templates are defined in this source file, while the header declares their instances
// extern. Both sides use the same class list, so a class left out of it would have no instances
// here for other files to link against.
#define QM_ES_DEFINE_INSTANCES(Class)          \
    template class Class<QMESNotifyEventType>; \
    template class Class<QMESAuthEventType>;
QM_ES_MESSAGE_CLASSES(QM_ES_DEFINE_INSTANCES)
#undef QM_ES_DEFINE_INSTANCES

}  // namespace qm
