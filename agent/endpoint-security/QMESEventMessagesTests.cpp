/*
 * Tests the typed messages from raw event to property, and the file, process and event-type
 * helpers beneath them. The fixture tests build events with MessageBuilder, deliver them through
 * ESHarness and inspect what its delegate recorded, so they cover both the class chosen for an
 * event and the values read from it. Results are found by position or as the latest entry, which
 * makes the order of deliveries part of each such test. The remaining tests call the helpers
 * directly, without a harness.
 */
#include "agent/endpoint-security/QMESEventMessages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "agent/endpoint-security/testing/ESHarness.h"
#include "shared/foundation/QMJSONEncoding.h"

namespace qm {
namespace {

using es::directory;
using es::file;
using es::FileSpec;
using es::MessageBuilder;
using es::process;
using test::ESHarness;
using N = QMESNotifyEventType;
using A = QMESAuthEventType;
using Access = QMESFilesystemAccessType;

// Starts a client for the NOTIFY and AUTH kinds that these tests deliver. Create, rename and exec
// are in both lists. Each test gets a fresh fixture, so positions in the recorded lists start from
// zero.
class MessageClasses : public ::testing::Test {
  protected:
    void SetUp() override {
        h.startClient({N::close, N::create, N::rename, N::lookup, N::link, N::clone, N::copyfile,
                       N::exchangedata, N::signal, N::sudo, N::setMode, N::exec},
                      {A::open, A::mmap, A::exec, A::rename, A::create, A::unlink});
    }

    // Call this just after a delivery that was recorded as file access: back() on an empty list is
    // undefined. An event recorded as an execution would leave an older entry as the last one.
    test::RecordingESDelegate::AuthFilesystem lastAuthFilesystem() {
        return h.delegate->authFilesystem().back();
    }
    test::RecordingESDelegate::NotifyFilesystem lastNotifyFilesystem() {
        return h.delegate->notifyFilesystem().back();
    }

    ESHarness h;
};

// Six opens split evenly. A package opened by an installer, or an extension opened by Firefox, is
// recorded as an execution; the rest stay file access. Both the opening process and the file
// matter.
TEST_F(MessageClasses, InstallerOpeningAPackageIsAnExecution) {
    const auto installer = process("/usr/sbin/installer");
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(installer).open(file("/tmp/a.pkg"), FREAD));
    // Same opener and path as before, but a directory, so this one is expected as file access.
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(installer).open(directory("/tmp/a.pkg"), FREAD));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                  .from(process("/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer"))
                  .open(file("/Users/u/b.mpkg"), FREAD));
    // The name is nothing but the extension, which does not make it a package.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(installer).open(file("/tmp/.pkg"), FREAD));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                  .from(process("/Applications/Firefox.app/Contents/MacOS/firefox"))
                  .open(file("/Users/u/ext.xpi"), FREAD));
    // The file is a package but the opener is no installer. FWRITE also makes this the one write
    // among the opens.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                  .from(process("/bin/cat"))
                  .open(file("/tmp/a.pkg"), FWRITE));

    // Deliveries one, three and five, in that order.
    const auto executions = h.delegate->authExecute();
    ASSERT_EQ(executions.size(), 3u);
    auto* open = dynamic_cast<QMESExecuteOpenEventMessage<A>*>(executions[0].get());
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->executeOpenFile()->path(), "/tmp/a.pkg");
    EXPECT_EQ(open->launchingProcess()->executable()->path(), "/usr/sbin/installer");
    EXPECT_EQ(dynamic_cast<QMESExecuteOpenEventMessage<A>*>(executions[2].get())->executeOpenFile()->path(),
              "/Users/u/ext.xpi");

    const auto files = h.delegate->authFilesystem();
    ASSERT_EQ(files.size(), 3u);
    // The cast checks that the concrete class was built: flags() exists on the open message and
    // not on its base.
    auto* directoryOpen = dynamic_cast<QMESFilesystemOpenEventMessage<A>*>(files[0].get());
    ASSERT_NE(directoryOpen, nullptr);
    EXPECT_EQ(directoryOpen->flags(), FREAD);
    EXPECT_EQ(directoryOpen->filesystemAccessType(), Access::read);
    EXPECT_EQ(files[2]->filesystemAccessType(), Access::write);
    EXPECT_EQ(files[2]->sourceFile()->path(), "/tmp/a.pkg");
    // An open involves one file, so the destination is a null pointer and not a file with an empty
    // path.
    EXPECT_EQ(files[2]->destinationFile(), nullptr);
}

// Five mappings: libx.dylib and /data/c count as executions, while /data/a, /data/b and /data/d
// remain file access.
TEST_F(MessageClasses, MappingsSplitIntoExecutionsAndFileAccess) {
    es::ProcessSpec mapper = process("/usr/bin/loader", 42);
    // Private, readable and without a resilient flag, so it counts as loading code even though
    // ES_PROT_EXEC is not set. The size 4096 and pid 42 are there to be recognised further down.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                  .from(mapper)
                  .mmap(file("/usr/lib/libx.dylib", 4096), ES_PROT_READ, ES_MAP_PRIVATE));
    // The resilient flag alone separates this from the mapping before it and keeps it out of the
    // executions.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                  .mmap(file("/data/a"), ES_PROT_READ, ES_MAP_PRIVATE | ES_MAP_RESILIENT_MEDIA));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                  .mmap(file("/data/b"), ES_PROT_READ | ES_PROT_WRITE, ES_MAP_SHARED));
    // Executable protection is enough by itself, even on a shared mapping.
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP).mmap(file("/data/c"), ES_PROT_EXEC, ES_MAP_SHARED));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                  .mmap(file("/data/d"), ES_PROT_READ, ES_MAP_PRIVATE | ES_MAP_RESILIENT_CODESIGN));

    const auto executions = h.delegate->authExecute();
    ASSERT_EQ(executions.size(), 2u);
    auto* mapping = dynamic_cast<QMESExecuteProcessEventMessage<A>*>(executions[0].get());
    ASSERT_NE(mapping, nullptr);
    // The process is a blend: its executable is the mapped library and not /usr/bin/loader, while
    // its audit token is still that of the mapping process.
    EXPECT_EQ(mapping->process()->executable()->path(), "/usr/lib/libx.dylib");
    EXPECT_EQ(mapping->process()->executable()->size(), 4096);
    EXPECT_EQ(audit_token_to_pid(mapping->process()->auditToken()), 42);
    // A mapping brings no argument list, so the list is empty.
    EXPECT_TRUE(mapping->process()->args().empty());

    const auto files = h.delegate->authFilesystem();
    ASSERT_EQ(files.size(), 3u);
    // The order is /data/a, /data/b, /data/d. The middle one is a write because it is both
    // writable and shared.
    EXPECT_EQ(files[0]->filesystemAccessType(), Access::read);
    EXPECT_EQ(files[0]->sourceFile()->path(), "/data/a");
    EXPECT_EQ(files[1]->filesystemAccessType(), Access::write);
    EXPECT_EQ(files[2]->filesystemAccessType(), Access::read);
}

TEST_F(MessageClasses, ExecutionCarriesTheNewImageAndItsArguments) {
    es::ProcessSpec image = process("/bin/echo", 7);
    image.signingId = "com.example.echo";
    image.teamId = std::nullopt;
    image.isPlatformBinary = true;
    image.cdhash[0] = 0xab;
    // The argument without a value is dropped and leaves no empty string behind: three go in, two
    // come out.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(image, {"echo", std::nullopt, "hi"}));
    auto* exec = dynamic_cast<QMESExecuteProcessEventMessage<A>*>(h.delegate->authExecute().at(0).get());
    ASSERT_NE(exec, nullptr);
    const auto& process = *exec->process();
    EXPECT_EQ(process.args(), (std::vector<std::string>{"echo", "hi"}));
    EXPECT_EQ(process.executable()->path(), "/bin/echo");
    EXPECT_EQ(process.signingId(), "com.example.echo");
    // A missing team identifier reads as an empty string.
    EXPECT_EQ(process.teamId(), "");
    EXPECT_TRUE(process.isPlatformBinary());
    ASSERT_EQ(process.cdhash().size(), 20u);
    EXPECT_EQ(process.cdhash()[0], 0xab);
    // No from() was called, so the launching process is the builder's default. It must not be
    // mixed up with the new image.
    EXPECT_EQ(exec->launchingProcess()->executable()->path(), "/usr/bin/true");
    EXPECT_TRUE(exec->launchingProcess()->args().empty());
}

// The copies a record takes are those the process holds: read from the exec
// event when nothing was read or set yet, otherwise what was read or set.
TEST_F(MessageClasses, CopiesOfArgumentsAndCDHashFollowWhatWasSet) {
    es::ProcessSpec image = process("/bin/echo", 7);
    image.cdhash.fill(0xab);
    const auto message =
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(image, {"echo", std::nullopt, "hi"});
    // One message delivered twice gives two typed messages, each with its own process. Changing
    // the second must leave the first as the event described it.
    h.deliver(message);
    h.deliver(message);
    const auto executions = h.delegate->authExecute();
    ASSERT_EQ(executions.size(), 2u);
    auto& untouched = *dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*executions[0]).process();
    auto& changed = *dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*executions[1]).process();
    changed.setArgs({"other"});
    changed.setCdhash(std::vector<uint8_t>(20, 0xcd));

    // The copy is taken before args() has been called, so it has to come from the exec event. The
    // next check then reads the kept list and expects the same content.
    EXPECT_EQ(untouched.argsCopy(), (std::vector<std::string>{"echo", "hi"}));
    EXPECT_EQ(untouched.args(), untouched.argsCopy());
    const auto bytes = untouched.cdhashBytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(20, 0xab));
    // Here the exec event still holds "echo" and "hi", so a copy read from it again would fail.
    EXPECT_EQ(changed.argsCopy(), (std::vector<std::string>{"other"}));
    const auto setBytes = changed.cdhashBytes();
    EXPECT_EQ(std::vector<uint8_t>(setBytes.begin(), setBytes.end()), std::vector<uint8_t>(20, 0xcd));
}

// Goes through the events that name files in different ways and checks which path, mode and size
// each side reports.
TEST_F(MessageClasses, FilesOfRenameCreateAndFriends) {
    // A size of 12 and mode 0600 make it visible when the destination takes its values from the
    // source.
    FileSpec old = file("/a/old.txt", 12);
    old.mode = S_IFREG | 0600;
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME).renameToNewPath(old, directory("/a/b"), "c.txt"));
    auto rename = lastAuthFilesystem();
    EXPECT_EQ(rename->filesystemAccessType(), Access::move);
    EXPECT_EQ(rename->sourceFile()->path(), "/a/old.txt");
    EXPECT_EQ(rename->destinationFile()->path(), "/a/b/c.txt");
    EXPECT_EQ(rename->destinationFile()->mode(), S_IFREG | 0600);
    EXPECT_EQ(rename->destinationFile()->size(), 12);
    EXPECT_FALSE(rename->destinationFile()->pathTruncated());

    // The path is that of the replaced file, but the size is 12 from the source and not 99.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME).renameToExisting(old, file("/a/existing", 99)));
    EXPECT_EQ(lastAuthFilesystem()->destinationFile()->path(), "/a/existing");
    EXPECT_EQ(lastAuthFilesystem()->destinationFile()->size(), 12);

    // With no directory path the result is empty and not "new.txt". The event still counts as a
    // write.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CREATE).createNewPath(directory(""), "new.txt", 0644));
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->path(), "");
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->size(), 0);
    EXPECT_EQ(lastAuthFilesystem()->filesystemAccessType(), Access::write);

    // Both sides of the join carry a slash, and just one may remain. The mode is the event's 0640
    // as given, with no file-type bits added.
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CREATE).createNewPath(directory("/x/"), "/y.txt", 0640));
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->path(), "/x/y.txt");
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->mode(), 0640);

    // An existing file brings its own size, 5, where a new path has 0.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CREATE).createExisting(file("/x/z", 5)));
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->path(), "/x/z");
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->size(), 5);

    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_UNLINK).target(file("/x/gone")));
    EXPECT_EQ(lastAuthFilesystem()->filesystemAccessType(), Access::delete_);
    EXPECT_EQ(lastAuthFilesystem()->sourceFile()->path(), "/x/gone");

    // Link, clone and copyfile join the target directory with the name and take the size from the
    // source, here 3.
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_LINK).link(file("/s", 3), directory("/d"), "n"));
    EXPECT_EQ(lastNotifyFilesystem()->destinationFile()->path(), "/d/n");
    EXPECT_EQ(lastNotifyFilesystem()->destinationFile()->size(), 3);
    // The empty directory makes the whole destination empty, as it does for create.
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLONE).clone(file("/s"), directory(""), "n"));
    EXPECT_EQ(lastNotifyFilesystem()->destinationFile()->path(), "");
    // The existing target file passed here has no part in the result; the path comes from the
    // directory and the name.
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_COPYFILE)
                  .copyfile(file("/s"), file("/ignored"), directory("/d"), "copy"));
    EXPECT_EQ(lastNotifyFilesystem()->destinationFile()->path(), "/d/copy");
    // Both sides are real files in the event, so nothing is joined.
    h.deliver(
        MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXCHANGEDATA).exchangedata(file("/one"), file("/two")));
    EXPECT_EQ(lastNotifyFilesystem()->sourceFile()->path(), "/one");
    EXPECT_EQ(lastNotifyFilesystem()->destinationFile()->path(), "/two");

    // A lookup differs from create: the relative name is kept even when the directory has no path.
    // The size 64 shows that the rest of the record is the directory's.
    FileSpec dir = directory("");
    dir.size = 64;
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_LOOKUP).lookup(dir, "rel/x"));
    EXPECT_EQ(lastNotifyFilesystem()->sourceFile()->path(), "rel/x");
    EXPECT_EQ(lastNotifyFilesystem()->sourceFile()->size(), 64);
    EXPECT_EQ(lastNotifyFilesystem()->filesystemAccessType(), Access::read);
}

// Each delivery must produce the class that has the extra property of its kind, which is why every
// cast is checked before it is used.
TEST_F(MessageClasses, NotifyKindsOfTheirOwnClasses) {
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/w"), true));
    auto* close = dynamic_cast<QMESFilesystemCloseEventMessage<N>*>(lastNotifyFilesystem().get());
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->modified());
    // The modified flag turns the close into a write; an unmodified one would be a read.
    EXPECT_EQ(close->filesystemAccessType(), Access::write);
    EXPECT_EQ(close->sourceFile()->path(), "/tmp/w");
    // A NOTIFY message sends no answer, and respond() reports true even for a blocking result.
    EXPECT_TRUE(close->respond(QMESAuthResult::blockNoCaching));

    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_SETMODE).setmode(file("/tmp/m"), 0755));
    auto* mode = dynamic_cast<QMESFilesystemModeEventMessage<N>*>(lastNotifyFilesystem().get());
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->mode(), 0755);

    // The pid 99 identifies the target of the signal; process() must return it and not the sender.
    es::ProcessSpec victim = process("/bin/sleep", 99);
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_SIGNAL).signal(victim, 9));
    auto* signal = dynamic_cast<QMESExecuteSignalEventMessage<N>*>(h.delegate->notifyExecute().back().get());
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->signal(), 9);
    EXPECT_EQ(audit_token_to_pid(signal->process()->auditToken()), 99);

    // esType returns an optional, so the dereference relies on sudo having a NOTIFY code. The
    // command is passed without a value and has to read as an empty string.
    h.deliver(MessageBuilder::notify(*esType(N::sudo)).sudo(true, "alice", std::nullopt));
    auto* sudo = dynamic_cast<QMESExecuteSudoEventMessage<N>*>(h.delegate->notifyExecute().back().get());
    ASSERT_NE(sudo, nullptr);
    EXPECT_TRUE(sudo->success());
    EXPECT_EQ(sudo->fromUsername(), "alice");
    EXPECT_EQ(sudo->command(), "");

    // 1'700'000'000 s are 1'700'000'000'000 ms, and 250'000'000 ns add 250 ms. A lost fraction
    // would show up in the last three digits.
    timespec when{1'700'000'000, 250'000'000};
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXEC).exec(process("/bin/ls")).time(when));
    const auto started = h.delegate->notifyExecute().back()->timeStarted();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count(),
              1'700'000'000'250);
    // None of the deliveries above may have been reported as a fault.
    EXPECT_TRUE(h.faultKinds().empty());
}

// Covers the three ways a file object comes about: from plain values, from a null record and from
// a real record.
TEST(ESRecords, FileFromValuesNeverTouchesARecord) {
    QMESFile built("/a/b", false, S_IFREG | 0644, 10);
    EXPECT_EQ(built.path(), "/a/b");
    EXPECT_FALSE(built.pathTruncated());
    EXPECT_EQ(built.mode(), S_IFREG | 0644);
    EXPECT_EQ(built.size(), 10);
    EXPECT_EQ(built.esFile(), nullptr);

    QMESFile empty(nullptr);
    EXPECT_EQ(empty.path(), "");
    EXPECT_EQ(empty.size(), 0);

    // The length says 3 while the data pointer is null. Building a string from that would read
    // invalid memory, so the path has to come out empty, and the truncated flag is still taken
    // from the record.
    es_file_t record{};
    record.path = {3, nullptr};
    record.path_truncated = true;
    record.stat.st_mode = S_IFDIR;
    record.stat.st_size = 7;
    QMESFile fromRecord(&record);
    EXPECT_EQ(fromRecord.path(), "");
    EXPECT_TRUE(fromRecord.pathTruncated());
    // The path was already read once, so this also shows that a set value replaces a kept one.
    fromRecord.setPath("/replaced");
    EXPECT_EQ(fromRecord.path(), "/replaced");
}

// Mapping messages depend on this: they build a process from the record and then assign the mapped
// file as its executable. The assignment comes before the first read.
TEST(ESRecords, AssignedExecutableIsNeverReadFromTheRecord) {
    es_process_t record{};
    record.executable = nullptr;  // reading it would fail
    QMESProcess process(&record);
    process.setExecutable(std::make_shared<QMESFile>("/mapped", false, 0, 0));
    EXPECT_EQ(process.executable()->path(), "/mapped");
    EXPECT_TRUE(process.args().empty());
}

// Four threads ask for the same properties at once. All must get the same object, and one that is
// completely built.
TEST(ESRecords, ConcurrentFirstReadsAgree) {
    es_file_t executable{};
    executable.path = {7, "/bin/ls"};
    executable.stat.st_mode = S_IFREG | 0755;
    executable.stat.st_size = 100;
    es_process_t record{};
    record.executable = &executable;
    record.signing_id = {7, "com.x.y"};
    // Just the first read of a process can race, so each round builds a new one to get another
    // chance at it.
    for (int round = 0; round < 50; ++round) {
        QMESProcess process(&record);
        std::vector<std::thread> readers;
        std::vector<const QMESFile*> seen(4);
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([&, i] {
                // Each thread writes its own slot, so the vector needs no lock.
                seen[i] = process.executable().get();
                EXPECT_EQ(process.signingId(), "com.x.y");
                EXPECT_EQ(process.executable()->path(), "/bin/ls");
            });
        // All threads must be finished before the slots are compared and before the process they
        // use goes out of scope.
        for (auto& reader : readers) reader.join();
        // Comparing addresses is stricter than comparing paths: two equal files built by two
        // threads would fail here.
        for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i], seen[0]);
    }
}

TEST(ESEventTypes, PairingsAndNames) {
    // The AUTH enumeration has a lookup case without an event code behind it, so the answer is
    // empty. The NOTIFY side has one.
    EXPECT_EQ(esType(A::lookup), std::nullopt);
    EXPECT_EQ(esType(N::lookup), ES_EVENT_TYPE_NOTIFY_LOOKUP);
    EXPECT_EQ(esType(A::fcntl), ES_EVENT_TYPE_AUTH_FCNTL);
    EXPECT_EQ(esType(N::xpcConnect), static_cast<es_event_type_t>(145));
    // A code can exist in the system enumeration and have no case here.
    EXPECT_EQ(authEventType(ES_EVENT_TYPE_AUTH_IOKIT_OPEN), std::nullopt);
    EXPECT_EQ(notifyEventType(static_cast<es_event_type_t>(131)), N::sudo);
    // The two lookups do not overlap: an AUTH code gives no NOTIFY kind.
    EXPECT_EQ(notifyEventType(ES_EVENT_TYPE_AUTH_EXEC), std::nullopt);
    EXPECT_EQ(authEventType(ES_EVENT_TYPE_AUTH_COPYFILE), A::copyfile);
    // A code far outside the known range must give an empty result too.
    EXPECT_EQ(authEventType(static_cast<es_event_type_t>(4000)), std::nullopt);
    EXPECT_EQ(name(N::fork), "fork");
    EXPECT_EQ(name(A::setAttrList), "setAttrList");
    EXPECT_EQ(notifyKindOf(A::getTaskRead), N::getTaskRead);

    // Every case maps to its code and back.
    for (uint32_t code = 0; code < ES_EVENT_TYPE_LAST; ++code) {
        const auto type = static_cast<es_event_type_t>(code);
        // Codes that have no case are passed over; for the others the way back must give the same
        // code.
        if (auto notify = notifyEventType(type)) {
            EXPECT_EQ(esType(*notify), type);
        }
        if (auto auth = authEventType(type)) {
            EXPECT_EQ(esType(*auth), type);
        }
    }

    // NOTIFY codes come first and AUTH codes after them, whatever the order of the request. Lookup
    // is dropped because its AUTH case has no code.
    EXPECT_EQ(esEventTypes({A::open, N::close, A::lookup, N::exec}),
              (std::vector<es_event_type_t>{ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_EXEC,
                                            ES_EVENT_TYPE_AUTH_OPEN}));
}

// The AUTH cases keep their published order, which is not the order of
// their codes.
TEST(ESEventTypes, AuthCasesKeepTheirPublishedOrder) {
    // clang-format off
    const std::vector<std::string_view> expected = {
        "exec", "open", "kextload", "mmap", "mprotect", "mount", "rename", "signal", "unlink",
        "fileProviderMaterialize", "fileProviderUpdate", "readlink", "truncate", "link", "create", "setAttrList",
        "setExtAttr", "setFlags", "setMode", "setOwner", "lookup", "chdir", "getAttrList", "chroot", "utimes",
        "clone", "fcntl", "getExtAttr", "listExtAttr", "readdir", "deleteExtAttr", "fsGetPath", "setTime",
        "uipcBind", "uipcConnect", "exchangedata", "setAcl", "procCheck", "searchfs", "procSuspendResume",
        "getTask", "remount", "getTaskRead", "copyfile"};
    // clang-format on
    std::vector<std::string_view> names;
    // Casts each position to the enumeration, so inserting or moving a case shifts the names and
    // shows up in the comparison.
    for (size_t position = 0; position < expected.size(); ++position)
        names.push_back(name(static_cast<A>(position)));
    EXPECT_EQ(names, expected);
    // Ties the length of the list to the last case. If names were missing from the end of the
    // list, the comparison above would still pass and this check would fail.
    EXPECT_EQ(static_cast<size_t>(A::copyfile) + 1, expected.size());
}

// A case is written as an object with one key and an empty object as its value. The key is the
// plain "delete", without the underscore that the C++ keyword makes necessary.
TEST(ESEventTypes, AccessTypeKeyedJSON) {
    EXPECT_EQ(encodeJSON(Access::delete_), nlohmann::json::parse(R"({"delete": {}})"));
    EXPECT_EQ(decodeWithFullErrorDescription<std::vector<Access>>(R"([{"move":{}},{"delete":{}}])"),
              (std::vector<Access>{Access::move, Access::delete_}));
    // Two keys would name two cases at once, so decoding must throw and not pick one.
    EXPECT_THROW(decodeWithFullErrorDescription<Access>(R"({"read":{},"write":{}})"), JSONDecoderError);
    EXPECT_EQ(name(Access::delete_), "delete");
}

// Covers slashes on both sides, the root, a trailing slash on the name, and an empty directory or
// name. An empty directory yields the bare name here; giving an empty path instead is up to the
// callers that build destinations.
TEST(ESPaths, JoiningDirectoryAndName) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"/a/b", "c.txt", "/a/b/c.txt"},
        {"/a/b/", "/c.txt", "/a/b/c.txt"},
        {"/", "x", "/x"},
        {"a", "b/", "a/b"},
        {"", "x", "x"},
        {"/a", "", "/a"},
    };
    // The inputs are added to the failure message, since the table rows have no names of their
    // own.
    for (const auto& c : cases)
        EXPECT_EQ(joinPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
}

}  // namespace
}  // namespace qm
