// Constants of the tunnel wire protocol (tunnel.v1) that both ends rely on.
//
// Frames are the messages of "tunnel/v1/tunnel.pb.h": the peer sends
// `ClientToServer`, the robot sends `ServerToClient`. Only message data counts
// against a flow-control window; frame headers, ids and `size` fields do not.
#pragma once

#include <cstdint>
#include <string_view>

namespace tunnel {

// The robot's receive window per call under revision 1, and the
// `initial_window_size` of its settings frame (0x10000, not 65535).
inline constexpr uint32_t kInitialWindowSize = 65536;

// Largest chunk of message data in one response frame that the robot sends.
inline constexpr uint32_t kMaxChunkSize = 16384;

// Largest message that the uint32 `size` of a `MessageData` can announce.
inline constexpr uint64_t kMaxMessageSize = 4294967295u;

// `stream_id` of the settings frame.
inline constexpr int64_t kSettingsStreamID = -1;

// Request metadata that asks for settings, and the response header value
// with which the peer accepts them.
inline constexpr std::string_view kNegotiateKey = "tunnel-negotiate";
inline constexpr std::string_view kNegotiateValue = "on";

}  // namespace tunnel
