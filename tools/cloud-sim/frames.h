// The frames that the cloud's side of a tunnel sends (`ClientToServer`),
// built one by one, for tests and tools that speak the tunnel frame by frame
// through `Tunnel::SendFrame`. Each builder sets exactly the fields named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/metadata.h"
#include "tunnel/v1/tunnel.pb.h"

namespace cloudsim {

// `new_stream`; `headers` absent leaves `request_headers` out.
tunnel::v1::ClientToServer NewStreamFrame(int64_t id, const std::string& method, int revision = 1,
                                          uint32_t window = 65536,
                                          const std::optional<common::Metadata>& headers = std::nullopt);
// `request_message` announcing `size` bytes, with `data` as its first chunk.
tunnel::v1::ClientToServer RequestMessageFrame(int64_t id, uint32_t size, std::string data);
// One whole message in one frame.
tunnel::v1::ClientToServer RequestMessageFrame(int64_t id, const std::string& data);
tunnel::v1::ClientToServer MoreRequestDataFrame(int64_t id, std::string data);
tunnel::v1::ClientToServer HalfCloseFrame(int64_t id);
tunnel::v1::ClientToServer CancelFrame(int64_t id);
tunnel::v1::ClientToServer WindowUpdateFrame(int64_t id, uint32_t n);
// A frame with its stream id and no kind set.
tunnel::v1::ClientToServer NoKindFrame(int64_t id);

}  // namespace cloudsim
