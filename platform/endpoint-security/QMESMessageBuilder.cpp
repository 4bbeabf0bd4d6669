/*
 * Builds Endpoint Security messages from plain descriptions of files and processes. Each event
 * method moves its arguments into a writer, a function that later fills the event's record;
 * calling a second event method replaces the writer of the first. When a writer runs, it makes its
 * records and strings in the Storage it is given, so what the event points to lives as long as
 * that Storage. Most writers also note the paths of the files the event acts on, in the order they
 * are added. The setters return the builder itself, so calls can be chained.
 */
#include "platform/endpoint-security/QMESMessageBuilder.h"

#include <cstring>
#include <new>
#include <utility>

namespace qm::es {

// Fills the eight words in the order the audit_token_to_* functions read them: audit user,
// effective user and group, real user and group, process id, session, process id version. The spec
// has one user and one group, so the real and audit ids equal the effective ones. With euid 501,
// words 0, 1 and 3 are all 501.
audit_token_t ProcessSpec::auditToken() const {
    audit_token_t token{};
    token.val[0] = euid;
    token.val[1] = euid;
    token.val[2] = egid;
    token.val[3] = euid;
    token.val[4] = egid;
    token.val[5] = static_cast<uint32_t>(pid);
    token.val[6] = static_cast<uint32_t>(sessionId);
    token.val[7] = static_cast<uint32_t>(pidVersion);
    return token;
}

// Carries over the fields set below and leaves the others zero. The mode fits 16 bits, as the file
// type and permission bits end at 0177777, which is 65535.
es_stat_t statusOf(const struct stat& status) {
    es_stat_t record{};
    record.st_dev = status.st_dev;
    record.st_mode = static_cast<uint16_t>(status.st_mode);
    record.st_ino = status.st_ino;
    record.st_uid = status.st_uid;
    record.st_gid = status.st_gid;
    record.st_mtimespec = status.st_mtim;
    record.st_ctimespec = status.st_ctim;
    record.st_size = static_cast<int64_t>(status.st_size);
    return record;
}

// A regular file with mode 0644. The path need not exist: addFile() takes the mode and size from
// here in any case.
FileSpec file(std::string path, int64_t size) {
    return FileSpec{std::move(path), S_IFREG | 0644, size, false};
}

// A directory with mode 0755 and size 0, whatever the real one's size is.
FileSpec directory(std::string path) {
    return FileSpec{std::move(path), S_IFDIR | 0755, 0, false};
}

// A process that leads its own group, as its group id is its pid. The executable is a regular file
// with mode 0755 and size 0; everything else keeps the spec's defaults.
ProcessSpec process(std::string executablePath, pid_t pid) {
    ProcessSpec spec;
    spec.pid = pid;
    spec.groupId = pid;
    spec.executable = FileSpec{std::move(executablePath), S_IFREG | 0755, 0, false};
    return spec;
}

// The arena starts in a buffer inside this object, so records can lie within the Storage itself
// and it has to stay in place while a message points to them. The list of target paths allocates
// from the arena too, which must therefore be constructed before it.
MessageBuilder::Storage::Storage() : arena_(inlineArena_, sizeof(inlineArena_)), targetPaths_(&arena_) {}

MessageBuilder::Storage::~Storage() = default;

// The records are plain C structures: nothing to destroy, the arena frees
// them all at once.
template <typename Record>
Record* MessageBuilder::Storage::make(size_t count) {
    auto* records = static_cast<Record*>(arena_.allocate(sizeof(Record) * count, alignof(Record)));
    // The parentheses after Record zero a plain structure. Fields that a writer doesn't set thus
    // read as 0 or null, and addString() and addArgs() rely on this for their last element.
    for (size_t i = 0; i < count; ++i) new (records + i) Record();
    return records;
}

// Makes a file record from one of two sources. A spec with a status of its own has it taken whole,
// and its mode and size are not looked at. Otherwise the real file at the path, if there is one,
// supplies the inode, owner and times, and the spec's mode and size are laid over them. For
// example, file("/a", 10) on an existing file of 300 bytes gives that file's inode with a size of
// 10.
es_file_t* MessageBuilder::Storage::addFile(const FileSpec& spec) {
    es_file_t* record = make<es_file_t>();
    record->path = addString(spec.path);
    record->path_truncated = spec.pathTruncated;
    if (spec.status) {
        record->stat = *spec.status;
        return record;
    }
    struct stat status {};
    // A spec without a path, or with one that can't be read, keeps a zeroed status apart from the
    // mode and size set next. stat follows links, so a link is described by the file it leads to.
    if (spec.path && ::stat(spec.path->c_str(), &status) == 0) record->stat = statusOf(status);
    record->stat.st_mode = spec.mode;
    record->stat.st_size = spec.size;
    return record;
}

// Makes the process record together with the file record of its executable and its strings, all in
// the same arena.
es_process_t* MessageBuilder::Storage::addProcess(const ProcessSpec& spec) {
    es_process_t* record = make<es_process_t>();
    record->audit_token = spec.auditToken();
    record->ppid = spec.ppid;
    record->original_ppid = spec.originalPpid;
    record->group_id = spec.groupId;
    record->session_id = spec.sessionId;
    record->codesigning_flags = spec.codesigningFlags;
    record->is_platform_binary = spec.isPlatformBinary;
    record->is_es_client = spec.isEsClient;
    // Copies as many bytes as the spec's hash has, so the record's array must be at least that
    // long.
    std::copy(spec.cdhash.begin(), spec.cdhash.end(), record->cdhash);
    record->signing_id = addString(spec.signingId);
    record->team_id = addString(spec.teamId);
    record->executable = addFile(spec.executable);
    // Both tokens are copied as given and not worked out from ppid, so a caller who sets a parent
    // has to keep the two in step.
    record->responsible_audit_token = spec.responsibleToken;
    record->parent_audit_token = spec.parentToken;
    return record;
}

// Tells a missing text from an empty one: nullopt gives length 0 with null data, while "" gives
// length 0 with data that points to a terminator.
es_string_token_t MessageBuilder::Storage::addString(const std::optional<std::string>& text) {
    if (!text) return es_string_token_t{0, nullptr};
    // One byte more than the text, left zero by make(), so that the data can be read as a C string
    // too. "ab" takes three bytes and is reported with length 2.
    char* copy = make<char>(text->size() + 1);
    std::memcpy(copy, text->data(), text->size());
    return es_string_token_t{text->size(), copy};
}

// The list has one zeroed token after the last argument, so it isn't null even without arguments
// and ends in a token with null data. Two arguments make three tokens.
const es_string_token_t* MessageBuilder::Storage::addArgs(
    const std::vector<std::optional<std::string>>& args) {
    es_string_token_t* list = make<es_string_token_t>(args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) list[i] = addString(args[i]);
    return list;
}

// Skips a missing file and a file without a path, so writers can pass on what they made without
// checking. An empty path still counts, as its data isn't null.
void MessageBuilder::Storage::addTargetPath(const es_file_t* file) {
    if (file && file->path.data) targetPaths_.emplace_back(file->path.data, file->path.length);
}

// Starts with a writer that does nothing, so a builder on which no event method was called still
// has one to run and leaves the event's record untouched.
MessageBuilder::MessageBuilder(es_action_type_t action, es_event_type_t type) : action_(action), type_(type) {
    writer_ = [](Storage&, es_events_t&) {};
}

MessageBuilder& MessageBuilder::from(ProcessSpec process) {
    process_ = std::move(process);
    return *this;
}

MessageBuilder& MessageBuilder::deadline(uint64_t machTime) {
    deadline_ = machTime;
    return *this;
}

MessageBuilder& MessageBuilder::time(timespec wallTime) {
    time_ = wallTime;
    return *this;
}

// The specs move into the writer, so the caller's copies may go before it runs. The target path is
// that of the new program's executable, not of the process that starts it.
MessageBuilder& MessageBuilder::exec(ProcessSpec target, std::vector<std::optional<std::string>> args) {
    writer_ = [target = std::move(target), args = std::move(args)](Storage& s, es_events_t& e) {
        e.exec.target = s.addProcess(target);
        e.exec.reserved_args = s.addArgs(args);
        // The number of real arguments, without the extra token addArgs() puts at the end.
        e.exec.reserved_arg_count = static_cast<uint32_t>(args.size());
        s.addTargetPath(e.exec.target->executable);
    };
    return *this;
}

// `fflag` goes into the event unchanged; the caller picks the flags.
MessageBuilder& MessageBuilder::open(FileSpec file, int32_t fflag) {
    writer_ = [file = std::move(file), fflag](Storage& s, es_events_t& e) {
        e.open.fflag = fflag;
        e.open.file = s.addFile(file);
        s.addTargetPath(e.open.file);
    };
    return *this;
}

// `modified` is taken from the caller and not worked out from the file.
MessageBuilder& MessageBuilder::close(FileSpec target, bool modified) {
    writer_ = [target = std::move(target), modified](Storage& s, es_events_t& e) {
        e.close.modified = modified;
        e.close.target = s.addFile(target);
        s.addTargetPath(e.close.target);
    };
    return *this;
}

// The destination is a union, and destination_type tells readers which member to use, so the type
// and the member filled must match. Here it is the existing file.
MessageBuilder& MessageBuilder::createExisting(FileSpec existing) {
    writer_ = [existing = std::move(existing)](Storage& s, es_events_t& e) {
        e.create.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
        e.create.destination.existing_file = s.addFile(existing);
        s.addTargetPath(e.create.destination.existing_file);
    };
    return *this;
}

// The counterpart for a file that doesn't exist yet: the destination is a folder and a name, which
// stay apart. With the folder "/tmp" and the name "a", the target path noted is "/tmp" and not
// "/tmp/a".
MessageBuilder& MessageBuilder::createNewPath(FileSpec dir, std::optional<std::string> filename,
                                              uint16_t mode) {
    writer_ = [dir = std::move(dir), filename = std::move(filename), mode](Storage& s, es_events_t& e) {
        e.create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
        e.create.destination.new_path.dir = s.addFile(dir);
        e.create.destination.new_path.filename = s.addString(filename);
        e.create.destination.new_path.mode = mode;
        s.addTargetPath(e.create.destination.new_path.dir);
    };
    return *this;
}

// Notes two target paths, the source first and then the file that is replaced.
MessageBuilder& MessageBuilder::renameToExisting(FileSpec source, FileSpec existing) {
    writer_ = [source = std::move(source), existing = std::move(existing)](Storage& s, es_events_t& e) {
        e.rename.source = s.addFile(source);
        e.rename.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
        e.rename.destination.existing_file = s.addFile(existing);
        s.addTargetPath(e.rename.source);
        s.addTargetPath(e.rename.destination.existing_file);
    };
    return *this;
}

// As there is no file at the new place yet, the second target path is the folder's. The new name
// is in the event alone.
MessageBuilder& MessageBuilder::renameToNewPath(FileSpec source, FileSpec dir,
                                                std::optional<std::string> filename) {
    writer_ = [source = std::move(source), dir = std::move(dir), filename = std::move(filename)](
                  Storage& s, es_events_t& e) {
        e.rename.source = s.addFile(source);
        e.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
        e.rename.destination.new_path.dir = s.addFile(dir);
        e.rename.destination.new_path.filename = s.addString(filename);
        s.addTargetPath(e.rename.source);
        s.addTargetPath(e.rename.destination.new_path.dir);
    };
    return *this;
}

// One value serves as both the current and the maximum protection, and the mapping starts at the
// beginning of the file. A test that needs the two to differ can't get that from this method.
MessageBuilder& MessageBuilder::mmap(FileSpec source, int32_t protection, int32_t flags) {
    writer_ = [source = std::move(source), protection, flags](Storage& s, es_events_t& e) {
        e.mmap.protection = protection;
        e.mmap.max_protection = protection;
        e.mmap.flags = flags;
        e.mmap.file_pos = 0;
        e.mmap.source = s.addFile(source);
        s.addTargetPath(e.mmap.source);
    };
    return *this;
}

// The target is a whole process, so its executable supplies the target path.
MessageBuilder& MessageBuilder::signal(ProcessSpec target, int32_t sig) {
    writer_ = [target = std::move(target), sig](Storage& s, es_events_t& e) {
        e.signal.sig = sig;
        e.signal.target = s.addProcess(target);
        s.addTargetPath(e.signal.target->executable);
    };
    return *this;
}

// The event has texts and no file record, so no target path is noted. A missing user name or
// command becomes a token with null data.
MessageBuilder& MessageBuilder::sudo(bool success, std::optional<std::string> fromUsername,
                                     std::optional<std::string> command) {
    writer_ = [success, fromUsername = std::move(fromUsername), command = std::move(command)](
                  Storage& s, es_events_t& e) {
        e.sudo.success = success;
        e.sudo.from_username = s.addString(fromUsername);
        e.sudo.command = s.addString(command);
    };
    return *this;
}

// `mode` is the mode asked for. The target's own mode, in its file record, is the one from the
// spec and isn't changed by it.
MessageBuilder& MessageBuilder::setmode(FileSpec target, uint16_t mode) {
    writer_ = [target = std::move(target), mode](Storage& s, es_events_t& e) {
        e.setmode.mode = mode;
        e.setmode.target = s.addFile(target);
        s.addTargetPath(e.setmode.target);
    };
    return *this;
}

// The command is stored as a number beside the file, and no argument of the command is kept.
MessageBuilder& MessageBuilder::fcntl(FileSpec target, int32_t cmd) {
    writer_ = [target = std::move(target), cmd](Storage& s, es_events_t& e) {
        e.fcntl.target = s.addFile(target);
        e.fcntl.cmd = cmd;
        s.addTargetPath(e.fcntl.target);
    };
    return *this;
}

// The new link is given as a folder and a name, and the folder, not the joined path, becomes the
// second target path.
MessageBuilder& MessageBuilder::link(FileSpec source, FileSpec targetDir,
                                     std::optional<std::string> targetName) {
    writer_ = [source = std::move(source), targetDir = std::move(targetDir),
               targetName = std::move(targetName)](Storage& s, es_events_t& e) {
        e.link.source = s.addFile(source);
        e.link.target_dir = s.addFile(targetDir);
        e.link.target_filename = s.addString(targetName);
        s.addTargetPath(e.link.source);
        s.addTargetPath(e.link.target_dir);
    };
    return *this;
}

// Works like link(), except that the event's field for the name is target_name instead of
// target_filename.
MessageBuilder& MessageBuilder::clone(FileSpec source, FileSpec targetDir,
                                      std::optional<std::string> targetName) {
    writer_ = [source = std::move(source), targetDir = std::move(targetDir),
               targetName = std::move(targetName)](Storage& s, es_events_t& e) {
        e.clone.source = s.addFile(source);
        e.clone.target_dir = s.addFile(targetDir);
        e.clone.target_name = s.addString(targetName);
        s.addTargetPath(e.clone.source);
        s.addTargetPath(e.clone.target_dir);
    };
    return *this;
}

MessageBuilder& MessageBuilder::copyfile(FileSpec source, std::optional<FileSpec> targetFile,
                                         FileSpec targetDir, std::optional<std::string> targetName) {
    writer_ = [source = std::move(source), targetFile = std::move(targetFile),
               targetDir = std::move(targetDir),
               targetName = std::move(targetName)](Storage& s, es_events_t& e) {
        e.copyfile.source = s.addFile(source);
        // Null tells readers that no file was at the destination. The folder and name are filled
        // in either case.
        e.copyfile.target_file = targetFile ? s.addFile(*targetFile) : nullptr;
        e.copyfile.target_dir = s.addFile(targetDir);
        e.copyfile.target_name = s.addString(targetName);
        s.addTargetPath(e.copyfile.source);
        s.addTargetPath(e.copyfile.target_dir);
    };
    return *this;
}

// Neither file is source or destination, so both are noted as target paths, in the order given.
MessageBuilder& MessageBuilder::exchangedata(FileSpec file1, FileSpec file2) {
    writer_ = [file1 = std::move(file1), file2 = std::move(file2)](Storage& s, es_events_t& e) {
        e.exchangedata.file1 = s.addFile(file1);
        e.exchangedata.file2 = s.addFile(file2);
        s.addTargetPath(e.exchangedata.file1);
        s.addTargetPath(e.exchangedata.file2);
    };
    return *this;
}

// The relative target is stored as text and isn't resolved against the folder, so it may name
// something that doesn't exist. The target path is the folder's.
MessageBuilder& MessageBuilder::lookup(FileSpec sourceDir, std::optional<std::string> relativeTarget) {
    writer_ = [sourceDir = std::move(sourceDir), relativeTarget = std::move(relativeTarget)](Storage& s,
                                                                                             es_events_t& e) {
        e.lookup.source_dir = s.addFile(sourceDir);
        e.lookup.relative_target = s.addString(relativeTarget);
        s.addTargetPath(e.lookup.source_dir);
    };
    return *this;
}

// The record describes the path through addFile(), which follows links: unless the spec has a
// status of its own, the inode and owner are those of the file the link leads to.
MessageBuilder& MessageBuilder::readlink(FileSpec source) {
    writer_ = [source = std::move(source)](Storage& s, es_events_t& e) {
        e.readlink.source = s.addFile(source);
        s.addTargetPath(e.readlink.source);
    };
    return *this;
}

MessageBuilder& MessageBuilder::target(FileSpec target) {
    // Every target-only record has the same layout, so one member serves all
    // of them (readers see it through the member of their own kind).
    writer_ = [target = std::move(target)](Storage& s, es_events_t& e) {
        // Which event this is comes from the type given to the constructor. It has to be one whose
        // record is a single target file, or readers would look at fields that were never filled.
        e.unlink.target = s.addFile(target);
        s.addTargetPath(e.unlink.target);
    };
    return *this;
}

}  // namespace qm::es
