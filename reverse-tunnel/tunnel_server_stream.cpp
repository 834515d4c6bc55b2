#include "reverse-tunnel/tunnel_server_stream.h"

#include <grpcpp/support/status.h>

#include <utility>
#include <vector>

#include "reverse-tunnel/call_context.h"
#include "reverse-tunnel/protocol.h"

namespace tunnel {

namespace {

// The call seen as the gRPC runtime's transport stream. It refers to the
// call weakly: the call context that carries it must not keep the call.
class tunnelServerTransportStream final : public ServerTransportStream {
 public:
  tunnelServerTransportStream(std::weak_ptr<tunnelServerStream> call, std::string method)
      : call_(std::move(call)), method_(std::move(method)) {}

  std::string Method() const override { return method_; }

  common::Error SendHeader(const common::Metadata& md) override {
    auto call = call_.lock();
    return call ? call->setHeader(md, true) : common::Error::New("already sent headers");
  }

  common::Error SetHeader(const common::Metadata& md) override {
    auto call = call_.lock();
    return call ? call->setHeader(md, false) : common::Error::New("already sent headers");
  }

  common::Error SetTrailer(const common::Metadata& md) override {
    auto call = call_.lock();
    return call ? call->setTrailer(md) : common::Error::New("already finished");
  }

 private:
  const std::weak_ptr<tunnelServerStream> call_;
  const std::string method_;
};

// The sender of a call of protocol `revision`: flow-controlled under
// revision 1, its window starting at the peer's `initialWindow`.
std::unique_ptr<sender> senderFor(int revision, common::ContextPtr ctx, uint32_t initialWindow, SendFunc sendFunc) {
  if (revision == v1::REVISION_ONE) return newSender(std::move(ctx), initialWindow, std::move(sendFunc));
  return newSenderWithoutFlowControl(std::move(sendFunc));
}

// The name of the kind of a peer's frame, for error texts.
std::string frameKindName(const v1::ClientToServer& frame) {
  const auto* field = v1::ClientToServer::descriptor()->FindFieldByNumber(frame.frame_case());
  return field != nullptr ? field->name() : "none";
}

}  // namespace

// --------------------------------------------------------------- helpers

common::Metadata fromProto(const v1::Metadata& md) {
  common::Metadata out;
  for (const auto& [key, values] : md.md()) out[key].assign(values.val().begin(), values.val().end());
  return out;
}

v1::Metadata toProto(const common::Metadata& md) {
  v1::Metadata out;
  for (const auto& [key, values] : md) {
    auto& dst = (*out.mutable_md())[key];
    for (const std::string& value : values) dst.add_val(value);
  }
  return out;
}

google::rpc::Status statusOf(const common::Error& err) {
  google::rpc::Status st;
  st.set_code(err.code().value_or(grpc::StatusCode::UNKNOWN));
  st.set_message(err.text());
  return st;
}

void acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call, clientFrame frame) {
  if (!call) return;
  switch (frame->frame_case()) {
    case v1::ClientToServer::FRAME_NOT_SET:
      call->finishStream(common::Error::New("protocol error: unrecognized frame type"));
      return;
    case v1::ClientToServer::kWindowUpdate:
      call->sender_->updateWindow(frame->window_update());
      return;
    case v1::ClientToServer::kCancel:
      call->finishStream(common::ErrCanceled());
      return;
    case v1::ClientToServer::kHalfClose:
      call->halfClose(common::ErrEOF());
      return;
    default:
      if (common::Error err = call->receiver_->accept(std::move(frame))) call->finishStream(err);
      return;
  }
}

// ----------------------------------------------------- tunnelServerStream

std::shared_ptr<tunnelServerStream> tunnelServerStream::make(common::ContextPtr ctx, common::CancelFunc cancel,
                                                             std::weak_ptr<callTable> table, int64_t streamID,
                                                             std::string method,
                                                             std::shared_ptr<tunnelStreamServer> stream,
                                                             std::shared_ptr<frameOutbox> outbox, bool isClientStream,
                                                             bool isServerStream, int revision, uint32_t initialWindow) {
  std::shared_ptr<tunnelServerStream> call(new tunnelServerStream(
      ctx, std::move(cancel), std::move(table), streamID, std::move(method), std::move(stream), std::move(outbox),
      isClientStream, isServerStream, revision, initialWindow));
  call->ctx_ = NewContextWithServerTransportStream(
      ctx, std::make_shared<tunnelServerTransportStream>(call, call->method_));
  return call;
}

// The sender and the receiver belong to the call, so they may refer to it.
tunnelServerStream::tunnelServerStream(common::ContextPtr ctx, common::CancelFunc cancel,
                                       std::weak_ptr<callTable> table, int64_t streamID, std::string method,
                                       std::shared_ptr<tunnelStreamServer> stream,
                                       std::shared_ptr<frameOutbox> outbox, bool isClientStream,
                                       bool isServerStream, int revision, uint32_t initialWindow)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      table_(std::move(table)),
      streamID_(streamID),
      method_(std::move(method)),
      stream_(std::move(stream)),
      outbox_(std::move(outbox)),
      isClientStream_(isClientStream),
      isServerStream_(isServerStream),
      sender_(senderFor(revision, ctx_, initialWindow,
                        [this](std::string_view chunk, uint32_t size, bool first) {
                          return sendChunk(chunk, size, first);
                        })),
      receiver_(revision == v1::REVISION_ONE
                    ? newReceiver(measureClientFrame, [this](uint32_t n) { sendWindowUpdate(n); }, kInitialWindowSize)
                    : newReceiverWithoutFlowControl()) {}

tunnelServerStream::~tunnelServerStream() { delete halfClosed_.load(); }

common::ContextPtr tunnelServerStream::Context() { return ctx_; }

common::Error tunnelServerStream::RecvMsg(google::protobuf::Message& msg) {
  readResult got = readMsg();
  if (got.err) {
    if (!got.ok) finishStream(got.err);
    return got.err;
  }
  // A request that does not decode is the handler's to answer; it carries
  // no status of its own.
  if (!msg.ParseFromString(got.msg)) return common::Error::New("failed to unmarshal the request message");
  return {};
}

common::Error tunnelServerStream::SendHeader(const common::Metadata& md) { return setHeader(md, true); }

common::Error tunnelServerStream::SendMsg(const google::protobuf::Message& msg) { return sendMessage(&msg, false); }

common::Error tunnelServerStream::SetHeader(const common::Metadata& md) { return setHeader(md, false); }

void tunnelServerStream::SetTrailer(const common::Metadata& md) {
  // A handler's trailers after the call finished have nowhere to go.
  (void)setTrailer(md);
}

common::Error tunnelServerStream::setHeader(const common::Metadata& md, bool sendNow) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (sentHeaders_) return common::Error::New("already sent headers");
  headers_ = common::MergeMetadata(headers_.value_or(common::Metadata{}), md);
  return sendNow ? sendHeadersLocked(false) : common::Error();
}

common::Error tunnelServerStream::setTrailer(const common::Metadata& md) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (closed_) return common::Error::New("already finished");
  trailers_ = common::MergeMetadata(trailers_.value_or(common::Metadata{}), md);
  return {};
}

v1::ServerToClient tunnelServerStream::takeHeadersLocked() {
  v1::ServerToClient frame;
  frame.set_stream_id(streamID_);
  *frame.mutable_response_headers() = toProto(headers_.value_or(common::Metadata{}));
  sentHeaders_ = true;
  headers_.reset();
  return frame;
}

common::Error tunnelServerStream::sendHeadersLocked(bool messageFollows) {
  const v1::ServerToClient frame = takeHeadersLocked();
  return messageFollows ? stream_->SendBuffered(frame) : stream_->Send(frame);
}

common::Error tunnelServerStream::sendMessage(const google::protobuf::Message* msg, bool closing) {
  std::lock_guard<std::mutex> lock(writeMu_);
  // Encoded first, so that the headers know whether the message follows
  // them at once; its errors still come after those of the headers and of
  // the count. No message object (a unary handler that gave none) is an
  // empty message.
  std::string data;
  common::Error encodeErr;
  if (msg != nullptr) {
    const size_t size = msg->ByteSizeLong();
    if (size > kMaxMessageSize) {
      encodeErr = common::Error::WithCode(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          common::Sprintf("serialized message is too large: %d bytes > maximum %d bytes", size, kMaxMessageSize));
    } else if (!msg->SerializeToString(&data)) {
      encodeErr = common::Error::New("failed to marshal the response message");
    }
  }
  const bool countExceeded = !isServerStream_ && numSent_ >= 1;
  if (!sentHeaders_) {
    // Headers that the message's first frame follows at once wait for it
    // in the transport, and both leave in one write.
    const bool messageFollows = !countExceeded && !encodeErr && sender_->ready();
    if (common::Error err = sendHeadersLocked(messageFollows)) return err;
  }
  if (countExceeded) {
    return common::Error::WithCode(grpc::StatusCode::INTERNAL,
                                   common::Sprintf("Already sent response for non-server-stream method %s", method_));
  }
  ++numSent_;
  if (encodeErr) return encodeErr;
  // The closing frames follow the last frame of a call's final message.
  closeFollows_ = closing && !closed_;
  common::Error err = sender_->send(data);
  closeFollows_ = false;
  return err;
}

common::Error tunnelServerStream::sendChunk(std::string_view chunk, uint32_t size, bool first) {
  v1::ServerToClient frame;
  frame.set_stream_id(streamID_);
  if (first) {
    v1::MessageData* msg = frame.mutable_response_message();
    msg->set_size(size);
    msg->set_data(chunk.data(), chunk.size());
    messageLeft_ = size;
  } else {
    frame.set_more_response_data(chunk.data(), chunk.size());
  }
  messageLeft_ -= chunk.size();
  return messageLeft_ == 0 && closeFollows_ ? stream_->SendBuffered(frame) : stream_->Send(frame);
}

tunnelServerStream::readResult tunnelServerStream::readMsg() {
  std::lock_guard<std::mutex> lock(readMu_);
  readResult first = readMsgLocked();
  if (first.err || isClientStream_) return first;
  // One request only: hand it over once the peer has half-closed.
  readResult second = readMsgLocked();
  if (!second.err) {
    readErr_ =
        common::Error::WithCode(grpc::StatusCode::INVALID_ARGUMENT,
                                common::Sprintf("Already received request for non-client-stream method %s", method_));
    return {{}, false, readErr_};
  }
  if (second.ok && second.err == common::ErrEOF()) return first;
  return {{}, second.ok, second.err};
}

tunnelServerStream::readResult tunnelServerStream::readMsgLocked() {
  if (readErr_) return {{}, true, readErr_};
  auto fail = [this](bool ok, common::Error err) {
    readErr_ = err;
    return readResult{{}, ok, std::move(err)};
  };
  int64_t expected = -1;  // no envelope yet
  std::string buffer;
  for (;;) {
    if (common::Error err = ctx_->Err()) return fail(true, err);
    std::optional<clientFrame> next = receiver_->dequeue();
    if (!next) {
      common::Error err = loadHalfClosed();
      // Otherwise the receiver was cancelled because the context ended.
      if (!err) err = ctx_->Err();
      if (!err) err = common::ErrCanceled();
      return fail(true, err);
    }
    v1::ClientToServer& frame = **next;
    switch (frame.frame_case()) {
      case v1::ClientToServer::kRequestMessage:
        if (expected != -1) {
          return fail(false,
                      common::Error::WithCode(
                          grpc::StatusCode::INVALID_ARGUMENT,
                          common::Sprintf("received request message envelope before previous message finished (%d/%d)",
                                          buffer.size(), expected)));
        }
        expected = frame.request_message().size();
        buffer = std::move(*frame.mutable_request_message()->mutable_data());
        break;
      case v1::ClientToServer::kMoreRequestData:
        if (expected == -1) {
          return fail(false, common::Error::WithCode(grpc::StatusCode::INVALID_ARGUMENT,
                                                     "never received envelope for request message"));
        }
        buffer.append(frame.more_request_data());
        break;
      default:
        return fail(false,
                    common::Error::WithCode(grpc::StatusCode::INVALID_ARGUMENT,
                                            common::Sprintf("unrecognized frame type: %T", frameKindName(frame))));
    }
    if (static_cast<int64_t>(buffer.size()) > expected) {
      return fail(false, common::Error::WithCode(grpc::StatusCode::INVALID_ARGUMENT,
                                                 "received more data than indicated by request message envelope"));
    }
    if (static_cast<int64_t>(buffer.size()) == expected) return {std::move(buffer), true, {}};
  }
}

void tunnelServerStream::serveStream(methodRef method, std::shared_ptr<ServiceImpl> impl) {
  // The watcher: once the call context ends, a read waiting on an empty
  // queue must wake.
  std::weak_ptr<tunnelServerStream> weak = weak_from_this();
  ctx_->AfterFunc([weak] {
    if (auto self = weak.lock()) self->receiver_->cancel();
  });

  common::Error err;
  try {
    if (method.stream != nullptr) {
      err = method.stream->handler(*impl, *this);
    } else {
      const Decoder decode = [this](google::protobuf::Message& request) { return RecvMsg(request); };
      common::Result<std::unique_ptr<google::protobuf::Message>> got = method.unary->handler(*impl, ctx_, decode);
      err = got.ok() ? sendMessage(got.value().get(), true) : got.error();
    }
  } catch (...) {
    err = common::Error::WithCode(grpc::StatusCode::INTERNAL, "panic");
  }
  finish(err, true);
}

void tunnelServerStream::finish(const common::Error& err, bool onCallTask) {
  // The first finish decides the status. It is claimed before the context
  // is cancelled: the handler wakes with the context's error and finishes
  // too, and must not replace the reason (a protocol error, a window
  // violation) with "context canceled".
  {
    std::lock_guard<std::mutex> lock(finishMu_);
    if (!finishErr_) finishErr_ = err;
  }
  cancel_();
  if (auto table = table_.lock()) table->removeStream(streamID_, this);
  halfClose(err);

  std::vector<v1::ServerToClient> frames;
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (closed_) return;
    if (!sentHeaders_) frames.push_back(takeHeadersLocked());
    common::Error first;
    {
      std::lock_guard<std::mutex> finish(finishMu_);
      first = *finishErr_;
    }
    v1::ServerToClient close;
    close.set_stream_id(streamID_);
    v1::CloseStream* cs = close.mutable_close_stream();
    *cs->mutable_response_trailers() = toProto(trailers_.value_or(common::Metadata{}));
    if (first) *cs->mutable_status() = statusOf(first);
    frames.push_back(std::move(close));
    closed_ = true;
    trailers_.reset();
  }
  if (!onCallTask || !outbox_->drained()) {
    outbox_->post(std::move(frames));
    return;
  }
  // The call's task may wait for the peer, and sending here spares the
  // outbox's worker a wake-up on every call; nothing posted before (the
  // settings frame) is overtaken. A failed send means the tunnel is ending.
  (void)sendGroup(*stream_, frames);
}

void tunnelServerStream::halfClose(common::Error err) {
  if (!err) err = common::ErrEOF();
  auto holder = std::make_unique<errHolder>(errHolder{std::move(err)});
  const errHolder* none = nullptr;
  if (halfClosed_.compare_exchange_strong(none, holder.get())) {
    holder.release();
    receiver_->close();
  }
}

common::Error tunnelServerStream::loadHalfClosed() const {
  const errHolder* holder = halfClosed_.load();
  return holder != nullptr ? holder->err : common::Error();
}

void tunnelServerStream::sendWindowUpdate(uint32_t n) {
  if (halfClosed_.load() != nullptr) return;
  v1::ServerToClient frame;
  frame.set_stream_id(streamID_);
  frame.set_window_update(n);
  // A lost update only matters to a tunnel that is ending.
  (void)stream_->Send(frame);
}

}  // namespace tunnel
