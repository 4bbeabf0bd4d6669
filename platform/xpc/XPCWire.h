#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCValue.h"

// The bytes between two ends of a connection: frames of a four-byte
// big-endian length and a one-byte descriptor count, then that many bytes of
// JSON. The descriptors of a frame travel with its first byte.
namespace qm::xpc_wire {

// Far above any message of the system; a larger length is a broken peer.
inline constexpr std::uint32_t maximumFrameSize = 64u * 1024 * 1024;
inline constexpr std::size_t maximumDescriptors = 8;
// Values nest at most four deep in a frame (the frame, its list of values, a
// tagged value, a list of data); anything deeper is not a message.
inline constexpr std::size_t maximumDepth = 8;

// What one reader takes from its peer before it judges the stream broken.
struct FrameLimits {
    std::uint32_t frameSize = maximumFrameSize;
    std::size_t depth = maximumDepth;
};

// Whether the JSON text nests no deeper than `limit` arrays and objects;
// read without building anything, so a deep text costs no memory.
bool nestsWithin(std::string_view text, std::size_t limit);

struct Frame {
    nlohmann::json body;
    // From a reader that decodes values (FrameReader::decodeValues): the
    // frame's list "a", already decoded, which `body` then lacks. None when
    // the reader left the list in `body`.
    std::optional<std::vector<XPCValue>> values;
    std::vector<UniqueFd> descriptors;
};

// The values as JSON; endpoints become indexes into `descriptors`, which
// borrows their descriptors.
nlohmann::json encodeValues(const std::vector<XPCValue>& values, std::vector<int>& descriptors);
// None when the JSON is not a list of well-formed values or names a
// descriptor the frame does not carry.
std::optional<std::vector<XPCValue>> decodeValues(const nlohmann::json& json,
                                                  std::vector<UniqueFd>& descriptors);

// The bytes of one frame; none when it would be larger than a frame may be.
std::optional<std::string> frameBytes(const nlohmann::json& body, std::size_t descriptorCount);
// The frame of a message ({"a": values, "m": id, "s": selector}) and of a
// reply with values ({"a": values, "r": id}), byte for byte what frameBytes
// makes of that body with the values as encodeValues gives them, written
// straight into the frame without a JSON document between. `descriptors`,
// empty before, gets the endpoints' descriptors; none as for frameBytes.
std::optional<std::string> messageFrame(std::string_view selector, std::uint64_t id,
                                        const std::vector<XPCValue>& values, std::vector<int>& descriptors);
std::optional<std::string> replyFrame(std::uint64_t id, const std::vector<XPCValue>& values,
                                      std::vector<int>& descriptors);
// messageFrame in two steps: the values, the bulk of it, first (outside a
// sender's lock), then the id that makes them one message.
class MessageFrame {
  public:
    explicit MessageFrame(const std::vector<XPCValue>& values);
    // The endpoints' descriptors, borrowed, in the frame's order.
    const std::vector<int>& descriptors() const { return descriptors_; }
    std::optional<std::string> finish(std::string_view selector, std::uint64_t id) &&;

  private:
    std::string text_;
    std::vector<int> descriptors_;
};
// Writes the bytes whole, the descriptors with the first; false when the
// socket refused them.
bool sendBytes(int socket, const std::string& bytes, const std::vector<int>& descriptors);
// Writes what the socket takes now, without waiting, the descriptors only
// with the first byte (offset 0). The bytes written, 0 when the socket is
// full, none when it refused them.
std::optional<std::size_t> sendSome(int socket, std::string_view bytes, std::size_t offset,
                                    const std::vector<int>& descriptors);

// Reads frames from one socket, keeping what arrived ahead of a frame's end.
// With a sender, every byte must come from that process as the kernel
// records it (the socket passes credentials): bytes of any other process,
// such as a child that kept the socket, break the stream.
class FrameReader {
  public:
    explicit FrameReader(int socket, FrameLimits limits = {}, pid_t sender = 0)
        : socket_(socket), limits_(limits), sender_(sender) {}

    enum class Status { frame, wouldBlock, ended, broken };

    // Blocks for the next frame; none at the end of the stream or when the
    // peer broke the framing.
    std::optional<Frame> next();
    // Without waiting: a whole frame when one is there, wouldBlock when the
    // socket holds no more for now.
    Status poll(Frame& frame);

    void setLimits(FrameLimits limits) { limits_ = limits; }
    // Whether frames come with their list of values already decoded (see
    // Frame::values) when it is in the form messageFrame and replyFrame
    // write; any other frame is read as JSON whole, with the same outcome.
    void decodeValues(bool decode) { decodesValues_ = decode; }
    // Why the stream was judged broken; empty when it merely ended.
    const std::string& fault() const { return fault_; }
    // Whether part of a frame waits for the rest.
    bool midFrame() const { return buffer_.size() > consumed_; }

  private:
    enum class Received { some, none, ended, broken };
    Received receiveMore(bool wait);
    // A whole frame from the buffer, when one is there.
    Status take(Frame& frame);
    Status breakWith(std::string fault);

    int socket_;
    FrameLimits limits_;
    pid_t sender_;
    bool decodesValues_ = false;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::deque<UniqueFd> descriptors_;
    std::string fault_;
};

// One descriptor with a single byte, for the rendezvous of an endpoint.
bool sendDescriptor(int socket, int descriptor);
// The descriptor of the next byte; none at the end of the stream (`ended`)
// or when the byte came without exactly one descriptor.
std::optional<UniqueFd> receiveDescriptor(int socket, bool& ended);

}  // namespace qm::xpc_wire
