#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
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

struct Frame {
    nlohmann::json body;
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
// Writes the bytes whole, the descriptors with the first; false when the
// socket refused them.
bool sendBytes(int socket, const std::string& bytes, const std::vector<int>& descriptors);

// Reads frames from one socket, keeping what arrived ahead of a frame's end.
class FrameReader {
  public:
    explicit FrameReader(int socket) : socket_(socket) {}
    // Blocks for the next frame; none at the end of the stream or when the
    // peer broke the framing.
    std::optional<Frame> next();

  private:
    bool receiveMore();

    int socket_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::deque<UniqueFd> descriptors_;
};

// One descriptor with a single byte, for the rendezvous of an endpoint.
bool sendDescriptor(int socket, int descriptor);
// The descriptor of the next byte; none at the end of the stream (`ended`)
// or when the byte came without exactly one descriptor.
std::optional<UniqueFd> receiveDescriptor(int socket, bool& ended);

}  // namespace qm::xpc_wire
