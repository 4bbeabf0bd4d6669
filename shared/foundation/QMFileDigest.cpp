#include "shared/foundation/QMFileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"

namespace qm {

namespace {

using Bytes = std::span<const unsigned char>;

// One read of the file into `buffer`: its length, 0 at the end.
std::size_t readChunk(int descriptor, unsigned char* buffer) {
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, QMFileDigest::readChunkSize);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw QMFileError(errno);
    }
}

template <class Feed>
void readInTurn(int descriptor, Feed&& feed) {
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(QMFileDigest::readChunkSize);
    while (const std::size_t got = readChunk(descriptor, buffer.get())) feed(Bytes(buffer.get(), got));
}

// A helper thread reads the next chunks while the caller digests the one it
// holds, so copying the file out of the page cache (measured: nearly half
// the digest's own time) overlaps the digest instead of adding to it. Chunks
// of a megabyte keep the hand-overs, and so the wake-ups, few. The helper
// never writes into a chunk the caller has not handed back.
class ReadAhead {
  public:
    static constexpr std::size_t chunks = 4;

    explicit ReadAhead(int descriptor) : descriptor_(descriptor) {
        for (auto& chunk : chunks_)
            chunk.bytes = std::make_unique_for_overwrite<unsigned char[]>(QMFileDigest::readChunkSize);
        // Last: a thread that cannot start leaves nothing read.
        reader_ = std::jthread([this] { run(); });
    }
    ~ReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Hands back the chunk given last and gives the next: empty at the end of
    // the file; throws the read's error.
    Bytes next() {
        std::unique_lock lock(mutex_);
        if (holding_) {
            holding_ = false;
            ++consumed_;
            if (readerWaits_) changed_.notify_all();
        }
        consumerWaits_ = true;
        changed_.wait(lock, [this] { return produced_ > consumed_ || finished_; });
        consumerWaits_ = false;
        if (produced_ > consumed_) {
            holding_ = true;
            const Chunk& chunk = chunks_[consumed_ % chunks];
            return Bytes(chunk.bytes.get(), chunk.size);
        }
        if (error_ != 0) throw QMFileError(error_);
        return {};
    }

  private:
    struct Chunk {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
    };

    void run() {
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock lock(mutex_);
                readerWaits_ = true;
                changed_.wait(lock, [this] { return stopping_ || produced_ - consumed_ < chunks; });
                readerWaits_ = false;
                if (stopping_) return;
                chunk = &chunks_[produced_ % chunks];
            }
            int error = 0;
            std::size_t got = 0;
            try {
                got = readChunk(descriptor_, chunk->bytes.get());
            } catch (const QMFileError& failure) {
                error = failure.code();
            }
            {
                const std::lock_guard lock(mutex_);
                if (got > 0) {
                    chunk->size = got;
                    ++produced_;
                } else {
                    error_ = error;
                    finished_ = true;
                }
                // Waking a thread is a system call: only one that waits.
                if (consumerWaits_) changed_.notify_all();
            }
            if (got == 0) return;
        }
    }

    const int descriptor_;
    std::array<Chunk, chunks> chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t produced_ = 0;  // chunks filled so far
    uint64_t consumed_ = 0;  // chunks the caller has handed back
    bool holding_ = false;
    bool consumerWaits_ = false;
    bool readerWaits_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    int error_ = 0;
    std::jthread reader_;  // last: joined before the rest goes
};

template <class Feed>
void readAhead(int descriptor, Feed&& feed) {
    std::unique_ptr<ReadAhead> reader;
    try {
        reader = std::make_unique<ReadAhead>(descriptor);
    } catch (const std::system_error&) {
        // No thread to spare: one thread does both, as for a small file.
        readInTurn(descriptor, feed);
        return;
    }
    for (Bytes bytes = reader->next(); !bytes.empty(); bytes = reader->next()) feed(bytes);
}

}  // namespace

std::string QMFileDigest::sha256Hex(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) throw QMFileError(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw QMFileError(errno);
    if (!S_ISREG(status.st_mode)) throw QMFileError(EINVAL, "Not a regular file: " + path);

    const UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw QMFileError(ENOMEM, "The digest could not be started");
    const auto feed = [&](Bytes bytes) {
        if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1)
            throw QMFileError(EIO, "The digest could not be continued");
    };
    // The size only chooses how to read: the file is read to its end either way.
    if (status.st_size >= readAheadFrom)
        readAhead(file.get(), feed);
    else
        readInTurn(file.get(), feed);

    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &length) != 1)
        throw QMFileError(EIO, "The digest could not be finished");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int index = 0; index < length; ++index) {
        hex += digits[value[index] >> 4];
        hex += digits[value[index] & 0x0F];
    }
    return hex;
}

}  // namespace qm
