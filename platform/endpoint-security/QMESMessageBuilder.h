#pragma once

// Describes one Endpoint Security message for the in-process facility. The
// description is a value: the facility builds a fresh raw message from it for
// every client it delivers to, so one builder can be delivered many times.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoint-security/QMEndpointSecurity.h"

namespace qm::es {

struct FileSpec {
    std::optional<std::string> path;  // none: the record has no path text
    uint16_t mode = S_IFREG | 0644;
    int64_t size = 0;
    bool pathTruncated = false;
    // The record's whole status, mode and size included. None: device, inode,
    // owners and times of the file at `path` when the message is built (zeros
    // without one), as the kernel takes them when it sends the message, with
    // `mode` and `size` as given.
    std::optional<es_stat_t> status = std::nullopt;
};

// The status the facility reports of a file whose status `stat` gave.
es_stat_t statusOf(const struct stat& status);

struct ProcessSpec {
    pid_t pid = 100;
    int pidVersion = 1;
    uid_t euid = 0;
    gid_t egid = 0;
    pid_t ppid = 1;
    pid_t originalPpid = 1;
    pid_t groupId = 100;
    pid_t sessionId = 100;
    uint32_t codesigningFlags = 0;
    bool isPlatformBinary = false;
    bool isEsClient = false;
    std::array<uint8_t, 20> cdhash{};
    std::optional<std::string> signingId;
    std::optional<std::string> teamId;
    FileSpec executable{"/usr/bin/true", S_IFREG | 0755, 0, false};
    audit_token_t responsibleToken{};
    audit_token_t parentToken{};

    // The audit token the facility gives this process (pid in word 5, the
    // effective ids in words 1 and 2, the pid version in word 7).
    audit_token_t auditToken() const;
};

// A regular file at `path`.
FileSpec file(std::string path, int64_t size = 0);
// A directory at `path`.
FileSpec directory(std::string path);
// A process running `executablePath`.
ProcessSpec process(std::string executablePath, pid_t pid = 100);

class MessageBuilder {
  public:
    MessageBuilder(es_action_type_t action, es_event_type_t type);
    static MessageBuilder auth(es_event_type_t type) { return {ES_ACTION_TYPE_AUTH, type}; }
    static MessageBuilder notify(es_event_type_t type) { return {ES_ACTION_TYPE_NOTIFY, type}; }

    // The process that caused the event (by default /usr/bin/true, pid 100).
    MessageBuilder& from(ProcessSpec process);
    // The deadline as an absolute mach time (default: delivery time plus the
    // facility's allowance).
    MessageBuilder& deadline(uint64_t machTime);
    // The event's wall time (default: the facility clock's wall time).
    MessageBuilder& time(timespec wallTime);

    // The event record. Each sets the union member of its kind; the files it
    // names are the message's targets for target-path muting.
    MessageBuilder& exec(ProcessSpec target, std::vector<std::optional<std::string>> args = {});
    MessageBuilder& open(FileSpec file, int32_t fflag);
    MessageBuilder& close(FileSpec target, bool modified);
    MessageBuilder& createExisting(FileSpec existing);
    MessageBuilder& createNewPath(FileSpec dir, std::optional<std::string> filename, uint16_t mode);
    MessageBuilder& renameToExisting(FileSpec source, FileSpec existing);
    MessageBuilder& renameToNewPath(FileSpec source, FileSpec dir, std::optional<std::string> filename);
    MessageBuilder& mmap(FileSpec source, int32_t protection, int32_t flags);
    MessageBuilder& signal(ProcessSpec target, int32_t sig);
    MessageBuilder& sudo(bool success, std::optional<std::string> fromUsername,
                         std::optional<std::string> command);
    MessageBuilder& setmode(FileSpec target, uint16_t mode);
    MessageBuilder& fcntl(FileSpec target, int32_t cmd);
    MessageBuilder& link(FileSpec source, FileSpec targetDir, std::optional<std::string> targetName);
    MessageBuilder& clone(FileSpec source, FileSpec targetDir, std::optional<std::string> targetName);
    MessageBuilder& copyfile(FileSpec source, std::optional<FileSpec> targetFile, FileSpec targetDir,
                             std::optional<std::string> targetName);
    MessageBuilder& exchangedata(FileSpec file1, FileSpec file2);
    MessageBuilder& lookup(FileSpec sourceDir, std::optional<std::string> relativeTarget);
    MessageBuilder& readlink(FileSpec source);
    // Every event whose record is a bare target (an es_event_target_t member
    // of es_events_t); those records share one layout, so whichever member
    // the builder's kind reads sees the target.
    MessageBuilder& target(FileSpec target);

    es_action_type_t action() const { return action_; }
    es_event_type_t eventType() const { return type_; }

    // The raw message under construction; the facility fills it.
    class Storage;
    using EventWriter = std::function<void(Storage&, es_events_t&)>;

    const ProcessSpec& sender() const { return process_; }
    const std::optional<uint64_t>& fixedDeadline() const { return deadline_; }
    const std::optional<timespec>& fixedTime() const { return time_; }
    const EventWriter& eventWriter() const { return writer_; }

  private:
    es_action_type_t action_;
    es_event_type_t type_;
    ProcessSpec process_;
    std::optional<uint64_t> deadline_;
    std::optional<timespec> time_;
    EventWriter writer_;
};

// Owns everything a raw message points at; pointers stay valid for its life.
// The records live in one arena that starts inside the object, so a message
// of the usual size is built without a heap allocation per record.
class MessageBuilder::Storage {
  public:
    Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    es_file_t* addFile(const FileSpec& spec);
    es_process_t* addProcess(const ProcessSpec& spec);
    es_string_token_t addString(const std::optional<std::string>& text);
    const es_string_token_t* addArgs(const std::vector<std::optional<std::string>>& args);
    // Views into the storage's own copies of the paths.
    const std::pmr::vector<std::string_view>& targetPaths() const { return targetPaths_; }
    void addTargetPath(const es_file_t* file);

    virtual ~Storage();

  private:
    template <typename Record>
    Record* make(size_t count = 1);

    alignas(std::max_align_t) std::byte inlineArena_[2048];
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::vector<std::string_view> targetPaths_;
};

}  // namespace qm::es
