#include "platform/xpc/XPCWire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qm {
namespace {

// Frames that declared no descriptor while carrying the most a frame may
// were read one after another, and every descriptor they brought stayed open
// in the reader: a peer could fill the receiver's descriptor table.
TEST(XPCWireTest, DescriptorsNoFrameClaimsEndTheStream) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const UniqueFd writer(sockets[0]);
    const UniqueFd reading(sockets[1]);
    const UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::vector<int> carried(xpc_wire::maximumDescriptors, spare.get());
    const auto bytes = xpc_wire::frameBytes(nlohmann::json::object(), 0);
    ASSERT_TRUE(bytes);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(xpc_wire::sendBytes(writer.get(), *bytes, carried));
    shutdown(writer.get(), SHUT_WR);

    xpc_wire::FrameReader reader(reading.get());
    int frames = 0;
    while (reader.next()) ++frames;
    EXPECT_LT(frames, 4);
}

TEST(XPCWireTest, FramesCarryTheirOwnDescriptors) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const UniqueFd writer(sockets[0]);
    const UniqueFd reading(sockets[1]);
    const UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::vector<int> carried(xpc_wire::maximumDescriptors, spare.get());
    const auto bytes = xpc_wire::frameBytes(nlohmann::json::object(), carried.size());
    ASSERT_TRUE(bytes);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(xpc_wire::sendBytes(writer.get(), *bytes, carried));

    xpc_wire::FrameReader reader(reading.get());
    for (int i = 0; i < 4; ++i) {
        const auto frame = reader.next();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->descriptors.size(), carried.size());
    }
}

}  // namespace
}  // namespace qm
