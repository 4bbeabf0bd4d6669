/*
 * Gives the agent C-style records and free functions to create a client, subscribe it, read each
 * message its handler gets, and answer. A message's action_type tells whether an answer is due,
 * and its event_type which member of es_events_t may be read. Records point at one another and at
 * text the message owns, so nothing reached through a message may be used after it is gone;
 * es_retain_message and es_release_message bracket use beyond the handler call.
 */
#pragma once

// The Endpoint Security facility as the agent calls it: clients, subscriptions,
// muting, answers to authorization messages and the records of a message.
// Here the facility is in-process (QMESFacility.h drives it); the calls keep
// the shapes and numeric values the agent relies on, so product code never
// knows which backend is behind them.

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/endpoint-security/QMESEventType.h"

struct audit_token_t {
    uint32_t val[8];
};

// Accessors of the words of an audit token.
uid_t audit_token_to_auid(audit_token_t token);
uid_t audit_token_to_euid(audit_token_t token);
gid_t audit_token_to_egid(audit_token_t token);
uid_t audit_token_to_ruid(audit_token_t token);
gid_t audit_token_to_rgid(audit_token_t token);
pid_t audit_token_to_pid(audit_token_t token);
uint32_t audit_token_to_asid(audit_token_t token);
// Pids are reused, so a stored pid may later name another process; compare the pid together with
// this version to recognise the same one.
int audit_token_to_pidversion(audit_token_t token);

// A text borrowed from the message; `data` may be absent. The text is
// NUL-terminated; readers do not rely on `length`.
struct es_string_token_t {
    size_t length;
    // Null when absent, which differs from empty text: test it before building a std::string,
    // since constructing one from a null pointer is undefined.
    const char* data;
};

// What the facility reports of a file's status, taken by the kernel when it
// sends the message: which file the message names, whatever lies at its path
// by the time the client looks.
struct es_stat_t {
    // Carries the file type bits beside the permissions: a regular file with 0644 reads 0100644,
    // so mask with S_IFMT before testing the type.
    uint16_t st_mode;
    int64_t st_size;
    // An inode number is unique only within its device, so identify a file by st_dev and st_ino
    // together.
    dev_t st_dev;
    ino_t st_ino;
    uid_t st_uid;
    gid_t st_gid;
    timespec st_mtimespec;
    timespec st_ctimespec;
};

struct es_file_t {
    es_string_token_t path;
    // When set, `path` is not the whole path, and comparing it for equality with a full path
    // proves nothing.
    bool path_truncated;
    es_stat_t stat;
};

using es_cdhash_t = uint8_t[20];

struct es_process_t {
    audit_token_t audit_token;
    pid_t ppid;
    // A process whose parent exits gets a new parent, so ppid can change during its life; this one
    // keeps the pid of the parent it started with.
    pid_t original_ppid;
    pid_t group_id;
    pid_t session_id;
    uint32_t codesigning_flags;
    bool is_platform_binary;
    bool is_es_client;
    // Twenty raw bytes held in place, not text: zero bytes may occur inside, so compare with
    // memcmp over the full size. Using == on two such arrays would compare addresses.
    es_cdhash_t cdhash;
    es_string_token_t signing_id;
    es_string_token_t team_id;
    es_file_t* executable;
    audit_token_t responsible_audit_token;
    // Includes the parent's pid version, which ppid alone lacks.
    audit_token_t parent_audit_token;
};

// Open flags of an open event, in the platform's values.
constexpr int32_t FREAD = 0x0001;
// The two combine as bits, so 0x0003 is a read-write open. They are not the O_ values of open(),
// where O_RDONLY is 0; test fflag with & against these constants.
constexpr int32_t FWRITE = 0x0002;

// Memory-mapping protections and flags, in the platform's values.
constexpr int32_t ES_PROT_READ = 0x01;
constexpr int32_t ES_PROT_WRITE = 0x02;
constexpr int32_t ES_PROT_EXEC = 0x04;
constexpr int32_t ES_MAP_SHARED = 0x0001;
// Writes through a private mapping stay in the process's own copy; a mapping can change the file
// only when it is shared and writable.
constexpr int32_t ES_MAP_PRIVATE = 0x0002;
constexpr int32_t ES_MAP_RESILIENT_CODESIGN = 0x2000;
constexpr int32_t ES_MAP_RESILIENT_MEDIA = 0x4000;

// Selects the live member of the `destination` union in create and rename records; read it before
// touching the union.
enum es_destination_type_t : uint32_t {
    ES_DESTINATION_TYPE_EXISTING_FILE = 0,
    ES_DESTINATION_TYPE_NEW_PATH = 1,
};

struct es_event_exec_t {
    es_process_t* target;
    // The new image's arguments; read them with es_exec_arg_count/es_exec_arg.
    const es_string_token_t* reserved_args;
    // Bounds the index given to es_exec_arg: with 3 arguments, 0 to 2 are valid.
    uint32_t reserved_arg_count;
};

struct es_event_open_t {
    int32_t fflag;
    es_file_t* file;
};

struct es_event_close_t {
    bool modified;
    es_file_t* target;
};

// For a new path the file has no record yet, so its path is joined from dir and filename: "/tmp"
// and "a.txt" give "/tmp/a.txt". A dir of "/" already ends in the separator.
struct es_event_create_t {
    es_destination_type_t destination_type;
    union {
        es_file_t* existing_file;
        struct {
            es_file_t* dir;
            es_string_token_t filename;
            uint16_t mode;
        } new_path;
    } destination;
};

// With an existing destination, existing_file is the file that `source` will replace, so both
// files are affected.
struct es_event_rename_t {
    es_file_t* source;
    es_destination_type_t destination_type;
    union {
        es_file_t* existing_file;
        struct {
            es_file_t* dir;
            es_string_token_t filename;
        } new_path;
    } destination;
};

struct es_event_mmap_t {
    int32_t protection;
    // The ceiling for later changes of protection: a mapping not executable now may still become
    // so if this has ES_PROT_EXEC.
    int32_t max_protection;
    int32_t flags;
    uint64_t file_pos;
    es_file_t* source;
};

struct es_event_signal_t {
    int32_t sig;
    es_process_t* target;
};

struct es_event_sudo_t {
    bool success;
    es_string_token_t from_username;
    es_string_token_t command;
};

struct es_event_setmode_t {
    // The mode asked for; the mode before the change is in target->stat.st_mode, which also has
    // type bits, so mask those before comparing.
    uint16_t mode;
    es_file_t* target;
};

struct es_event_fcntl_t {
    es_file_t* target;
    int32_t cmd;
};

struct es_event_link_t {
    es_file_t* source;
    es_file_t* target_dir;
    es_string_token_t target_filename;
};

struct es_event_clone_t {
    es_file_t* source;
    es_file_t* target_dir;
    es_string_token_t target_name;
};

struct es_event_copyfile_t {
    es_file_t* source;
    // Null when the copy would not replace a file; target_dir and target_name then tell where it
    // goes.
    es_file_t* target_file;
    es_file_t* target_dir;
    es_string_token_t target_name;
};

struct es_event_exchangedata_t {
    es_file_t* file1;
    es_file_t* file2;
};

struct es_event_lookup_t {
    es_file_t* source_dir;
    // Only text, without a file record, as a lookup may name something that does not exist.
    es_string_token_t relative_target;
};

struct es_event_readlink_t {
    es_file_t* source;
};

// The events whose only file is their target (unlink, truncate, stat, …).
struct es_event_target_t {
    es_file_t* target;
};

// Nothing in the union itself records which member was written. Reading the wrong one can take
// plain data for a pointer: open begins with its flags where fcntl begins with its target.
union es_events_t {
    es_event_exec_t exec;
    es_event_open_t open;
    es_event_close_t close;
    es_event_create_t create;
    es_event_rename_t rename;
    es_event_mmap_t mmap;
    es_event_signal_t signal;
    es_event_sudo_t sudo;
    es_event_setmode_t setmode;
    es_event_fcntl_t fcntl;
    es_event_link_t link;
    es_event_clone_t clone;
    es_event_copyfile_t copyfile;
    es_event_exchangedata_t exchangedata;
    es_event_lookup_t lookup;
    es_event_readlink_t readlink;
    es_event_target_t setattrlist;
    es_event_target_t setextattr;
    es_event_target_t setflags;
    es_event_target_t setowner;
    es_event_target_t unlink;
    es_event_target_t truncate;
    es_event_target_t chdir;
    es_event_target_t getattrlist;
    es_event_target_t stat;
    es_event_target_t access;
    es_event_target_t chroot;
    es_event_target_t getextattr;
    es_event_target_t listextattr;
    es_event_target_t readdir;
    es_event_target_t deleteextattr;
    es_event_target_t fsgetpath;
    es_event_target_t setacl;
    es_event_target_t searchfs;
};

// An AUTH operation waits for the client's answer; a NOTIFY message only reports and takes none.
enum es_action_type_t : uint32_t {
    ES_ACTION_TYPE_AUTH = 0,
    ES_ACTION_TYPE_NOTIFY = 1,
};

struct es_message_t {
    uint32_t version;
    timespec time;       // wall time of the event
    uint64_t mach_time;  // when the event happened, in mach time
    // Counted in mach ticks, so compare it with mach time, never with `time`.
    uint64_t deadline;   // mach time by which an AUTH message must be answered
    es_process_t* process;
    uint64_t seq_num;
    es_action_type_t action_type;
    es_event_type_t event_type;
    es_events_t event;
};

struct es_client_t;

using es_handler_block_t = std::function<void(es_client_t*, const es_message_t*)>;

enum es_new_client_result_t : uint32_t {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
    ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED = 3,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED = 5,
    ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
};

// Success is zero here and in the other result enums, so a bare truth test of a call's result is
// true on failure.
enum es_return_t : uint32_t {
    ES_RETURN_SUCCESS = 0,
    ES_RETURN_ERROR = 1,
};

enum es_respond_result_t : uint32_t {
    ES_RESPOND_RESULT_SUCCESS = 0,
    ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_RESPOND_RESULT_ERR_INTERNAL = 2,
    ES_RESPOND_RESULT_NOT_FOUND = 3,
    ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE = 4,
    ES_RESPOND_RESULT_ERR_EVENT_TYPE = 5,
};

enum es_clear_cache_result_t : uint32_t {
    ES_CLEAR_CACHE_RESULT_SUCCESS = 0,
    ES_CLEAR_CACHE_RESULT_ERR_INTERNAL = 1,
    ES_CLEAR_CACHE_RESULT_ERR_THROTTLE = 2,
};

// Allow is zero, so a zero-initialized result allows; set the value explicitly on each path that
// should deny.
enum es_auth_result_t : uint32_t {
    ES_AUTH_RESULT_ALLOW = 0,
    ES_AUTH_RESULT_DENY = 1,
};

// The first two match the path of the acting process's executable, the TARGET ones the files the
// event names.
enum es_mute_path_type_t : uint32_t {
    ES_MUTE_PATH_TYPE_PREFIX = 0,
    ES_MUTE_PATH_TYPE_LITERAL = 1,
    ES_MUTE_PATH_TYPE_TARGET_PREFIX = 2,
    ES_MUTE_PATH_TYPE_TARGET_LITERAL = 3,
};

// Each kind is inverted separately. Inversion turns a mute list into a selection: what is listed
// is delivered and the rest is silenced. LAST is one past the real kinds, not a kind to pass.
enum es_mute_inversion_type_t : uint32_t {
    ES_MUTE_INVERSION_TYPE_PROCESS = 0,
    ES_MUTE_INVERSION_TYPE_PATH = 1,
    ES_MUTE_INVERSION_TYPE_TARGET_PATH = 2,
    ES_MUTE_INVERSION_TYPE_LAST = 3,
};

// Inverted is zero, so compare with the constants; used as a bool the answer reads backwards.
enum es_mute_inverted_return_t : uint32_t {
    ES_MUTE_INVERTED = 0,
    ES_MUTE_NOT_INVERTED = 1,
    ES_MUTE_INVERTED_ERROR = 2,
};

struct es_muted_process_t {
    audit_token_t audit_token;
    size_t event_count;
    const es_event_type_t* events;
};

struct es_muted_processes_t {
    size_t count;
    const es_muted_process_t* processes;
};

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler);
es_return_t es_delete_client(es_client_t* client);
// `eventCount` counts array elements, not bytes.
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, uint32_t eventCount);
es_return_t es_unsubscribe_all(es_client_t* client);
es_clear_cache_result_t es_clear_cache(es_client_t* client);

es_return_t es_mute_process(es_client_t* client, const audit_token_t* token);
// Silences only the listed events of the process; its other events still arrive.
es_return_t es_mute_process_events(es_client_t* client, const audit_token_t* token,
                                   const es_event_type_t* events, size_t eventCount);
es_return_t es_unmute_process(es_client_t* client, const audit_token_t* token);
es_return_t es_unmute_process_events(es_client_t* client, const audit_token_t* token,
                                     const es_event_type_t* events, size_t eventCount);
// On success the caller owns the list and hands it to es_release_muted_processes; the inner arrays
// must not be used after that.
es_return_t es_muted_processes_events(es_client_t* client, es_muted_processes_t** mutedProcesses);
void es_release_muted_processes(es_muted_processes_t* mutedProcesses);
es_return_t es_mute_path(es_client_t* client, const char* path, es_mute_path_type_t type);
es_return_t es_unmute_all_target_paths(es_client_t* client);
es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type);
es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type);

// Balance each retain with one release. Retain before handing the message to another thread, as
// the handler may return first.
void es_retain_message(const es_message_t* message);
void es_release_message(const es_message_t* message);
// With `cache` set, the answer may be reused for later matching operations without asking again,
// until es_clear_cache drops it.
es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache);
// Answers an open with a mask instead of a verdict: for a request of 0x0003, a reply of 0x0001
// leaves writing unauthorized, and 0 authorizes nothing.
es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            uint32_t authorizedFlags, bool cache);

uint32_t es_exec_arg_count(const es_event_exec_t* event);
es_string_token_t es_exec_arg(const es_event_exec_t* event, uint32_t index);
