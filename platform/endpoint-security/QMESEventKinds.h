#pragma once

// Every event kind of the Endpoint Security facility, one row per code. The
// platform's constants, both name tables, the agent's two kind enumerations,
// their pairing with the codes and the message the agent builds for a kind
// are all read from here, so a new kind is one new row.
//
//   X(code, NAME, constant, pair, case)
//
// code      the es_event_type_t value; rows run from 0 upwards without gaps.
// NAME      the facility's name without its ES_EVENT_TYPE_ prefix.
// constant  `named` when the platform declares ES_EVENT_TYPE_<NAME>, which is
//           also what the shared library's name table lists; an `unnamed`
//           code travels as a bare number.
// pair      the code of the same event's other action (AUTH for a NOTIFY kind
//           and the other way round), or _ when it has none.
// case      how the agent names the kind, or _ when it does not:
//             notify(c)            NOTIFY case c, for which no message is built;
//             message(c, class, access, source, destination)
//                                  NOTIFY case c and the message built for it;
//                                  the AUTH case of the same name gets the same;
//             auth(c, position)    AUTH case c; `position` is its place in the
//                                  enumeration, whose published order is not
//                                  code order;
//             messageAndAuth(c, position, class, access, source, destination)
//                                  as message, plus an AUTH case c that has no
//                                  facility event and so no code.
//           The message columns (_ for none) are read by the agent's message
//           creator and message classes: the class to build, the file-system
//           access, and the source and destination files (file(record.member)
//           is the facility's file record at that member of es_events_t; the
//           other values name files the agent puts together).

// clang-format off
#define QM_ES_EVENT_KINDS(X) \
    X(  0, AUTH_EXEC,                        named,     9, auth(exec, 0)) \
    X(  1, AUTH_OPEN,                        named,    10, auth(open, 1)) \
    X(  2, AUTH_KEXTLOAD,                    named,    17, auth(kextload, 2)) \
    X(  3, AUTH_MMAP,                        named,    20, auth(mmap, 3)) \
    X(  4, AUTH_MPROTECT,                    named,    21, auth(mprotect, 4)) \
    X(  5, AUTH_MOUNT,                       named,    22, auth(mount, 5)) \
    X(  6, AUTH_RENAME,                      named,    25, auth(rename, 6)) \
    X(  7, AUTH_SIGNAL,                      named,    31, auth(signal, 7)) \
    X(  8, AUTH_UNLINK,                      named,    32, auth(unlink, 8)) \
    X(  9, NOTIFY_EXEC,                      named,     0, message(exec, executeProcess, _, _, _)) \
    X( 10, NOTIFY_OPEN,                      named,     1, message(open, byOpener, byOpenFlags, file(open.file), _)) \
    X( 11, NOTIFY_FORK,                      named,     _, notify(fork)) \
    X( 12, NOTIFY_CLOSE,                     named,     _, message(close, filesystemClose, byModified, file(close.target), _)) \
    X( 13, NOTIFY_CREATE,                    named,    44, message(create, filesystem, write, created, _)) \
    X( 14, NOTIFY_EXCHANGEDATA,              named,    80, message(exchangedata, filesystem, write, file(exchangedata.file1), file(exchangedata.file2))) \
    X( 15, NOTIFY_EXIT,                      named,     _, notify(exit)) \
    X( 16, NOTIFY_GET_TASK,                  named,    87, notify(getTask)) \
    X( 17, NOTIFY_KEXTLOAD,                  named,     2, notify(kextload)) \
    X( 18, NOTIFY_KEXTUNLOAD,                named,     _, notify(kextunload)) \
    X( 19, NOTIFY_LINK,                      named,    42, message(link, filesystem, write, file(link.source), joined(link, target_filename))) \
    X( 20, NOTIFY_MMAP,                      named,     3, message(mmap, byMapping, byMapping, file(mmap.source), _)) \
    X( 21, NOTIFY_MPROTECT,                  named,     4, notify(mprotect)) \
    X( 22, NOTIFY_MOUNT,                     named,     5, notify(mount)) \
    X( 23, NOTIFY_UNMOUNT,                   named,     _, notify(unmount)) \
    X( 24, NOTIFY_IOKIT_OPEN,                named,    91, notify(iokitOpen)) \
    X( 25, NOTIFY_RENAME,                    named,     6, message(rename, filesystem, move, file(rename.source), renamed)) \
    X( 26, NOTIFY_SETATTRLIST,               named,    45, message(setAttrList, filesystem, write, file(setattrlist.target), _)) \
    X( 27, NOTIFY_SETEXTATTR,                named,    46, message(setExtAttr, filesystem, write, file(setextattr.target), _)) \
    X( 28, NOTIFY_SETFLAGS,                  named,    47, message(setFlags, filesystem, write, file(setflags.target), _)) \
    X( 29, NOTIFY_SETMODE,                   named,    48, message(setMode, filesystemMode, write, file(setmode.target), _)) \
    X( 30, NOTIFY_SETOWNER,                  named,    49, message(setOwner, filesystem, write, file(setowner.target), _)) \
    X( 31, NOTIFY_SIGNAL,                    named,     7, message(signal, executeSignal, _, _, _)) \
    X( 32, NOTIFY_UNLINK,                    named,     8, message(unlink, filesystem, delete_, file(unlink.target), _)) \
    X( 33, NOTIFY_WRITE,                     named,     _, notify(write)) \
    X( 34, AUTH_FILE_PROVIDER_MATERIALIZE,   named,    35, auth(fileProviderMaterialize, 9)) \
    X( 35, NOTIFY_FILE_PROVIDER_MATERIALIZE, named,    34, notify(fileProviderMaterialize)) \
    X( 36, AUTH_FILE_PROVIDER_UPDATE,        named,    37, auth(fileProviderUpdate, 10)) \
    X( 37, NOTIFY_FILE_PROVIDER_UPDATE,      named,    36, notify(fileProviderUpdate)) \
    X( 38, AUTH_READLINK,                    named,    39, auth(readlink, 11)) \
    X( 39, NOTIFY_READLINK,                  named,    38, message(readlink, filesystem, read, file(readlink.source), _)) \
    X( 40, AUTH_TRUNCATE,                    named,    41, auth(truncate, 12)) \
    X( 41, NOTIFY_TRUNCATE,                  named,    40, message(truncate, filesystem, write, file(truncate.target), _)) \
    X( 42, AUTH_LINK,                        named,    19, auth(link, 13)) \
    X( 43, NOTIFY_LOOKUP,                    named,     _, messageAndAuth(lookup, 20, filesystem, read, lookedUp, _)) \
    X( 44, AUTH_CREATE,                      named,    13, auth(create, 14)) \
    X( 45, AUTH_SETATTRLIST,                 named,    26, auth(setAttrList, 15)) \
    X( 46, AUTH_SETEXTATTR,                  named,    27, auth(setExtAttr, 16)) \
    X( 47, AUTH_SETFLAGS,                    named,    28, auth(setFlags, 17)) \
    X( 48, AUTH_SETMODE,                     named,    29, auth(setMode, 18)) \
    X( 49, AUTH_SETOWNER,                    named,    30, auth(setOwner, 19)) \
    X( 50, AUTH_CHDIR,                       named,    51, auth(chdir, 21)) \
    X( 51, NOTIFY_CHDIR,                     named,    50, message(chdir, filesystem, read, file(chdir.target), _)) \
    X( 52, AUTH_GETATTRLIST,                 named,    53, auth(getAttrList, 22)) \
    X( 53, NOTIFY_GETATTRLIST,               named,    52, message(getAttrList, filesystem, read, file(getattrlist.target), _)) \
    X( 54, NOTIFY_STAT,                      named,     _, message(stat, filesystem, read, file(stat.target), _)) \
    X( 55, NOTIFY_ACCESS,                    named,     _, message(access, filesystem, read, file(access.target), _)) \
    X( 56, AUTH_CHROOT,                      named,    57, auth(chroot, 23)) \
    X( 57, NOTIFY_CHROOT,                    named,    56, message(chroot, filesystem, read, file(chroot.target), _)) \
    X( 58, AUTH_UTIMES,                      named,    59, auth(utimes, 24)) \
    X( 59, NOTIFY_UTIMES,                    named,    58, notify(utimes)) \
    X( 60, AUTH_CLONE,                       named,    61, auth(clone, 25)) \
    X( 61, NOTIFY_CLONE,                     named,    60, message(clone, filesystem, write, file(clone.source), joined(clone, target_name))) \
    X( 62, NOTIFY_FCNTL,                     named,    90, message(fcntl, fcntl, read, file(fcntl.target), _)) \
    X( 63, AUTH_GETEXTATTR,                  named,    64, auth(getExtAttr, 27)) \
    X( 64, NOTIFY_GETEXTATTR,                named,    63, message(getExtAttr, filesystem, read, file(getextattr.target), _)) \
    X( 65, AUTH_LISTEXTATTR,                 named,    66, auth(listExtAttr, 28)) \
    X( 66, NOTIFY_LISTEXTATTR,               named,    65, message(listExtAttr, filesystem, read, file(listextattr.target), _)) \
    X( 67, AUTH_READDIR,                     named,    68, auth(readdir, 29)) \
    X( 68, NOTIFY_READDIR,                   named,    67, message(readdir, filesystem, read, file(readdir.target), _)) \
    X( 69, AUTH_DELETEEXTATTR,               named,    70, auth(deleteExtAttr, 30)) \
    X( 70, NOTIFY_DELETEEXTATTR,             named,    69, message(deleteExtAttr, filesystem, write, file(deleteextattr.target), _)) \
    X( 71, AUTH_FSGETPATH,                   named,    72, auth(fsGetPath, 31)) \
    X( 72, NOTIFY_FSGETPATH,                 named,    71, message(fsGetPath, filesystem, read, file(fsgetpath.target), _)) \
    X( 73, NOTIFY_DUP,                       named,     _, notify(dup)) \
    X( 74, AUTH_SETTIME,                     named,    75, auth(setTime, 32)) \
    X( 75, NOTIFY_SETTIME,                   named,    74, notify(setTime)) \
    X( 76, NOTIFY_UIPC_BIND,                 named,    77, notify(uipcBind)) \
    X( 77, AUTH_UIPC_BIND,                   named,    76, auth(uipcBind, 33)) \
    X( 78, NOTIFY_UIPC_CONNECT,              named,    79, notify(uipcConnect)) \
    X( 79, AUTH_UIPC_CONNECT,                named,    78, auth(uipcConnect, 34)) \
    X( 80, AUTH_EXCHANGEDATA,                named,    14, auth(exchangedata, 35)) \
    X( 81, AUTH_SETACL,                      named,    82, auth(setAcl, 36)) \
    X( 82, NOTIFY_SETACL,                    named,    81, message(setAcl, filesystem, write, file(setacl.target), _)) \
    X( 83, NOTIFY_PTY_GRANT,                 named,     _, notify(ptyGrant)) \
    X( 84, NOTIFY_PTY_CLOSE,                 named,     _, notify(ptyClose)) \
    X( 85, AUTH_PROC_CHECK,                  named,    86, auth(procCheck, 37)) \
    X( 86, NOTIFY_PROC_CHECK,                named,    85, notify(procCheck)) \
    X( 87, AUTH_GET_TASK,                    named,    16, auth(getTask, 40)) \
    X( 88, AUTH_SEARCHFS,                    named,    89, auth(searchfs, 38)) \
    X( 89, NOTIFY_SEARCHFS,                  named,    88, message(searchfs, filesystem, read, file(searchfs.target), _)) \
    X( 90, AUTH_FCNTL,                       named,    62, auth(fcntl, 26)) \
    X( 91, AUTH_IOKIT_OPEN,                  named,    24, _) \
    X( 92, AUTH_PROC_SUSPEND_RESUME,         named,    93, auth(procSuspendResume, 39)) \
    X( 93, NOTIFY_PROC_SUSPEND_RESUME,       named,    92, notify(procSuspendResume)) \
    X( 94, NOTIFY_CS_INVALIDATED,            named,     _, notify(csInvalidated)) \
    X( 95, NOTIFY_GET_TASK_NAME,             named,     _, notify(getTaskName)) \
    X( 96, NOTIFY_TRACE,                     named,     _, notify(trace)) \
    X( 97, NOTIFY_REMOTE_THREAD_CREATE,      named,     _, notify(remoteThreadCreate)) \
    X( 98, AUTH_REMOUNT,                     named,    99, auth(remount, 41)) \
    X( 99, NOTIFY_REMOUNT,                   named,    98, notify(remount)) \
    X(100, AUTH_GET_TASK_READ,               named,   101, auth(getTaskRead, 42)) \
    X(101, NOTIFY_GET_TASK_READ,             named,   100, notify(getTaskRead)) \
    X(102, NOTIFY_GET_TASK_INSPECT,          named,     _, notify(getTaskInspect)) \
    X(103, NOTIFY_SETUID,                    named,     _, notify(setuid)) \
    X(104, NOTIFY_SETGID,                    named,     _, notify(setgid)) \
    X(105, NOTIFY_SETEUID,                   named,     _, notify(seteuid)) \
    X(106, NOTIFY_SETEGID,                   named,     _, notify(setegid)) \
    X(107, NOTIFY_SETREUID,                  named,     _, notify(setreuid)) \
    X(108, NOTIFY_SETREGID,                  named,     _, notify(setregid)) \
    X(109, AUTH_COPYFILE,                    named,   110, auth(copyfile, 43)) \
    X(110, NOTIFY_COPYFILE,                  named,   109, message(copyfile, filesystem, write, file(copyfile.source), joined(copyfile, target_name))) \
    X(111, NOTIFY_AUTHENTICATION,            unnamed,   _, notify(authentication)) \
    X(112, NOTIFY_XP_MALWARE_DETECTED,       unnamed,   _, notify(xpMalwareDetected)) \
    X(113, NOTIFY_XP_MALWARE_REMEDIATED,     unnamed,   _, notify(xpMalwareRemediated)) \
    X(114, NOTIFY_LW_SESSION_LOGIN,          unnamed,   _, notify(lwSessionLogin)) \
    X(115, NOTIFY_LW_SESSION_LOGOUT,         unnamed,   _, notify(lwSessionLogout)) \
    X(116, NOTIFY_LW_SESSION_LOCK,           unnamed,   _, notify(lwSessionLock)) \
    X(117, NOTIFY_LW_SESSION_UNLOCK,         unnamed,   _, notify(lwSessionUnlock)) \
    X(118, NOTIFY_SCREENSHARING_ATTACH,      unnamed,   _, notify(screensharingAttach)) \
    X(119, NOTIFY_SCREENSHARING_DETACH,      unnamed,   _, notify(screensharingDetach)) \
    X(120, NOTIFY_OPENSSH_LOGIN,             unnamed,   _, notify(opensshLogin)) \
    X(121, NOTIFY_OPENSSH_LOGOUT,            unnamed,   _, notify(opensshLogout)) \
    X(122, NOTIFY_LOGIN_LOGIN,               unnamed,   _, notify(loginLogin)) \
    X(123, NOTIFY_LOGIN_LOGOUT,              unnamed,   _, notify(loginLogout)) \
    X(124, NOTIFY_BTM_LAUNCH_ITEM_ADD,       unnamed,   _, notify(btmLaunchItemAdd)) \
    X(125, NOTIFY_BTM_LAUNCH_ITEM_REMOVE,    unnamed,   _, notify(btmLaunchItemRemove)) \
    X(126, NOTIFY_PROFILE_ADD,               unnamed,   _, notify(profileAdd)) \
    X(127, NOTIFY_PROFILE_REMOVE,            unnamed,   _, notify(profileRemove)) \
    X(128, NOTIFY_SU,                        unnamed,   _, notify(su)) \
    X(129, NOTIFY_AUTHORIZATION_PETITION,    unnamed,   _, notify(authorizationPetition)) \
    X(130, NOTIFY_AUTHORIZATION_JUDGEMENT,   unnamed,   _, notify(authorizationJudgement)) \
    X(131, NOTIFY_SUDO,                      unnamed,   _, message(sudo, executeSudo, _, _, _)) \
    X(132, NOTIFY_OD_GROUP_ADD,              unnamed,   _, notify(odGroupAdd)) \
    X(133, NOTIFY_OD_GROUP_REMOVE,           unnamed,   _, notify(odGroupRemove)) \
    X(134, NOTIFY_OD_GROUP_SET,              unnamed,   _, notify(odGroupSet)) \
    X(135, NOTIFY_OD_MODIFY_PASSWORD,        unnamed,   _, notify(odModifyPassword)) \
    X(136, NOTIFY_OD_DISABLE_USER,           unnamed,   _, notify(odDisableUser)) \
    X(137, NOTIFY_OD_ENABLE_USER,            unnamed,   _, notify(odEnableUser)) \
    X(138, NOTIFY_OD_ATTRIBUTE_VALUE_ADD,    unnamed,   _, notify(odAttributeValueAdd)) \
    X(139, NOTIFY_OD_ATTRIBUTE_VALUE_REMOVE, unnamed,   _, notify(odAttributeValueRemove)) \
    X(140, NOTIFY_OD_ATTRIBUTE_SET,          unnamed,   _, notify(odAttributeSet)) \
    X(141, NOTIFY_OD_CREATE_USER,            unnamed,   _, notify(odCreateUser)) \
    X(142, NOTIFY_OD_CREATE_GROUP,           unnamed,   _, notify(odCreateGroup)) \
    X(143, NOTIFY_OD_DELETE_USER,            unnamed,   _, notify(odDeleteUser)) \
    X(144, NOTIFY_OD_DELETE_GROUP,           unnamed,   _, notify(odDeleteGroup)) \
    X(145, NOTIFY_XPC_CONNECT,               unnamed,   _, notify(xpcConnect)) \
    X(146, LAST,                             named,     _, _)
// clang-format on
