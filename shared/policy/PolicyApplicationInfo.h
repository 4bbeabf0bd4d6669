#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// One executable about to start, as every caller asks the policy store about
// it. Also the key of the store's decision cache: only the path, user,
// launching path, drive type and identity tell two keys apart, so lookups that
// differ in bundle paths, installers, size or the network flag share an
// answer.
struct PolicyApplicationInfo {
    std::string bundlePath;
    std::string path;
    std::string username;
    std::string launchingProcessPath;
    std::string launchingProcessBundlePath;
    std::vector<std::string> installedBy;
    int64_t fileSize = 0;
    std::optional<std::string> driveType;  // none differs from the empty text
    bool isNetwork = false;
    std::optional<QMExecutableHashInfo> executableHashInfo;
    // The path's std::hash, when the asker took it already for its own
    // caches: the key's hash then takes it instead of hashing the path
    // again. No part of the record; it must be the hash of `path`.
    std::optional<std::size_t> pathHash;

    // The lookup for the process an event describes, with its identity.
    static PolicyApplicationInfo of(const QMProcessEvent& event);
    // The same with `identity` in place of the event's own.
    static PolicyApplicationInfo of(const QMProcessEvent& event, QMExecutableHashInfo identity);
    // The same, the event's fields moved in rather than copied: the event
    // lends them for one lookup and takes them back with `giveBack`, which
    // must come before anything reads the event again.
    static PolicyApplicationInfo lentBy(QMProcessEvent& event, QMExecutableHashInfo identity);
    // Hands the lent fields back to the event that lent them; the identity
    // stays here.
    void giveBack(QMProcessEvent& event);

    bool operator==(const PolicyApplicationInfo& other) const;
    size_t hashValue() const;

    // The fields that tell keys apart, viewed where their owner keeps them:
    // it finds the key `lentBy(event, identity)` with `pathHash` set would
    // be, neither copying nor moving anything. All of it must outlive the
    // probe.
    struct Probe {
        std::string_view path;
        std::string_view username;
        std::string_view launchingProcessPath;
        const std::optional<std::string>& driveType;
        const QMExecutableHashInfo& identity;
        std::size_t pathHash;  // std::hash of path

        // The fields of a record, the identity beside it.
        Probe(const QMProcessEvent& event, const QMExecutableHashInfo& identity, std::size_t pathHash)
            : Probe(event.path(), event.username(), event.launchingProcessPath(), event.fileDeviceType(),
                    identity, pathHash) {}
        // The same fields wherever they are, for a caller without a record.
        Probe(std::string_view path, std::string_view username, std::string_view launchingProcessPath,
              const std::optional<std::string>& driveType, const QMExecutableHashInfo& identity,
              std::size_t pathHash)
            : path(path),
              username(username),
              launchingProcessPath(launchingProcessPath),
              driveType(driveType),
              identity(identity),
              pathHash(pathHash) {}

        // The hash of the key it stands for.
        size_t hashValue() const;
    };
    bool operator==(const Probe& probe) const;

    // Whether a lookup reads the key `other` stands for as it reads this
    // one: equal, but that an identity without a certificate list meets one
    // with an empty list, which no certificate rule tells apart. An unsigned
    // program's identity has none when it is computed and an empty one when
    // the certificate-and-hash cache answers it; the decision cache keeps
    // one entry for both. Keys that read alike hash alike.
    bool readsAlike(const PolicyApplicationInfo& other) const;
    bool readsAlike(const Probe& probe) const;

    // For log lines.
    std::string description() const;
};

}  // namespace qm

template <>
struct std::hash<qm::PolicyApplicationInfo> {
    size_t operator()(const qm::PolicyApplicationInfo& info) const noexcept { return info.hashValue(); }
};
