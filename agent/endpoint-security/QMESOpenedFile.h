#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/root/UniqueFd.h"

namespace qm {

// The one open of a file a decision judges by its content. Every digest and
// read of the decision goes through this descriptor, and the descriptor is
// known to be the file the message names: a path read again for each digest
// could be another file by then.
class QMESOpenedFile {
  public:
    enum class State : uint8_t {
        // A regular file, the one the message names when it names one.
        opened,
        // Not opened, or not a regular file: a lease, a lock, a FIFO, a
        // permission, an error. Such a file is judged without its content.
        unreadable,
        // Opened, but another file than the message names: exchanged,
        // written, renamed or linked in since the message was sent.
        swapped,
    };

    // Not opened yet: unreadable until open() is called.
    QMESOpenedFile() = default;
    QMESOpenedFile(const QMESOpenedFile&) = delete;
    QMESOpenedFile& operator=(const QMESOpenedFile&) = delete;
    // Opens `path` without blocking, so that a lease, a lock or a FIFO never
    // holds the decision. With `named`, the fstat of the descriptor must be
    // that record. Opened in place: a decision moves no status around.
    void open(const std::string& path, const es_stat_t* named);

    State state() const { return state_; }
    bool isOpened() const { return state_ == State::opened; }
    // -1 unless opened.
    int descriptor() const { return state_ == State::opened ? descriptor_.get() : -1; }
    // The fstat of the descriptor, when opened or swapped.
    const struct stat& status() const { return status_; }
    // Whether the file opened still has the status it was opened with. Its
    // owner may write another content into it between two reads of one
    // decision, which the open's comparison cannot see: what was read then is
    // no one file. True when nothing was opened to read.
    bool isUnchanged() const;

  private:
    UniqueFd descriptor_;
    // Filled by the fstat; left unset until then, since most decisions that
    // make one never open the file.
    struct stat status_;
    State state_ = State::unreadable;
};

}  // namespace qm
