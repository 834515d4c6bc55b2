/*
 * Builds the tunnel's client-side frames one kind at a time, each stamped with its stream id, with
 * every other field left at its default.
 */
#include "tools/cloud-sim/frames.h"

#include <utility>

#include "tools/cloud-sim/tunnel.h"

namespace cloudsim {

using tunnel::v1::ClientToServer;

ClientToServer NewStreamFrame(int64_t id, const std::string& method, int revision, uint32_t window,
                              const std::optional<common::Metadata>& headers) {
  ClientToServer f;
  f.set_stream_id(id);
  auto* ns = f.mutable_new_stream();
  ns->set_method_name(method);
  ns->set_protocol_revision(static_cast<tunnel::v1::ProtocolRevision>(revision));
  ns->set_initial_window_size(window);
  // Headers that are present but empty still create request_headers, because the mutable accessor
  // sets the field; only nullopt leaves it out.
  if (headers) MetadataToFrame(*headers, ns->mutable_request_headers());
  return f;
}

ClientToServer RequestMessageFrame(int64_t id, uint32_t size, std::string data) {
  ClientToServer f;
  f.set_stream_id(id);
  f.mutable_request_message()->set_size(size);
  f.mutable_request_message()->set_data(std::move(data));
  return f;
}

ClientToServer RequestMessageFrame(int64_t id, const std::string& data) {
  // The announced size equals the data's length, so the whole message fits in this one frame.
  return RequestMessageFrame(id, static_cast<uint32_t>(data.size()), data);
}

ClientToServer MoreRequestDataFrame(int64_t id, std::string data) {
  ClientToServer f;
  f.set_stream_id(id);
  f.set_more_request_data(std::move(data));
  return f;
}

ClientToServer HalfCloseFrame(int64_t id) {
  ClientToServer f;
  f.set_stream_id(id);
  // The empty message alone marks the frame as a half-close.
  f.mutable_half_close();
  return f;
}

ClientToServer CancelFrame(int64_t id) {
  ClientToServer f;
  f.set_stream_id(id);
  f.mutable_cancel();
  return f;
}

ClientToServer WindowUpdateFrame(int64_t id, uint32_t n) {
  ClientToServer f;
  f.set_stream_id(id);
  f.set_window_update(n);
  return f;
}

// Sets no kind at all, so the receiver sees a frame that holds only a stream id.
ClientToServer NoKindFrame(int64_t id) {
  ClientToServer f;
  f.set_stream_id(id);
  return f;
}

}  // namespace cloudsim
