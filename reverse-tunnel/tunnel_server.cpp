#include "reverse-tunnel/tunnel_server.h"

#include <limits>
#include <vector>

#include "google/rpc/status.pb.h"
#include "reverse-tunnel/call_tasks.h"

namespace tunnel {

namespace {

constexpr int kUnknown = 2;
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;

// Where the tunnel context keeps the tunnel's own request metadata.
const char tunnelMetadataIncomingContextKey = 0;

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

// The deadline `d` from now, kept within the clock's range.
common::Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  using duration = common::Clock::duration;
  const duration since = common::Clock::now().time_since_epoch();
  const auto step = std::chrono::duration_cast<duration>(d).count();
  duration::rep sum;
  if (__builtin_add_overflow(since.count(), step, &sum)) {
    return step > 0 ? common::Clock::time_point::max() : common::Clock::time_point::min();
  }
  return common::Clock::time_point(duration(sum));
}

// The status that a peer sees for `err`: its own code, else 2 (UNKNOWN).
google::rpc::Status statusOf(const common::Error& err) {
  google::rpc::Status st;
  st.set_code(err.code().value_or(kUnknown));
  st.set_message(err.text());
  return st;
}

// The name of the kind of a peer's frame, for error texts.
std::string frameKindName(const v1::ClientToServer& frame) {
  const auto* field = v1::ClientToServer::descriptor()->FindFieldByNumber(frame.frame_case());
  return field != nullptr ? field->name() : "none";
}

}  // namespace

// --------------------------------------------------------------- helpers

std::optional<std::chrono::nanoseconds> timeoutFromHeaders(const std::optional<common::Metadata>& md) {
  if (!md) return std::nullopt;
  auto it = md->find("grpc-timeout");
  if (it == md->end() || it->second.empty()) return std::nullopt;
  std::string_view v = it->second.back();
  if (v.size() < 2) return std::nullopt;

  std::string_view digits = v.substr(0, v.size() - 1);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // The magnitude, limited to what a signed 64-bit number holds (2^63 when
  // negative).
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);

  int64_t unit;
  switch (v.back()) {
    case 'H': unit = 3600000000000; break;
    case 'M': unit = 60000000000; break;
    case 'S': unit = 1000000000; break;
    case 'm': unit = 1000000; break;
    case 'u': unit = 1000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  int64_t ns;
  if (__builtin_mul_overflow(value, unit, &ns)) {
    ns = value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(ns);
}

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

methodRef findMethod(const ServiceDesc& desc, std::string_view name) {
  for (const MethodDesc& m : desc.methods) {
    if (m.methodName == name) return {&m, nullptr};
  }
  for (const StreamDesc& s : desc.streams) {
    if (s.streamName == name) return {nullptr, &s};
  }
  return {};
}

// ----------------------------------------------------------- tunnelServer

tunnelServer::tunnelServer(std::shared_ptr<tunnelStreamServer> stream, std::shared_ptr<const serviceTable> services,
                           bool clientAcceptsSettings, tunnelOpts opts, std::function<bool()> isClosing)
    : stream_(std::move(stream)),
      services_(std::move(services)),
      clientAcceptsSettings_(clientAcceptsSettings),
      tunnelOpts_(opts),
      isClosing_(std::move(isClosing)),
      outbox_(std::make_shared<frameOutbox>(stream_)) {}

common::Error tunnelServer::serve(const common::Metadata& md) {
  if (clientAcceptsSettings_) {
    v1::ServerToClient frame;
    frame.set_stream_id(kSettingsStreamID);
    v1::Settings* settings = frame.mutable_settings();
    settings->add_supported_protocol_revisions(v1::REVISION_ZERO);
    if (!tunnelOpts_.disableFlowControl) settings->add_supported_protocol_revisions(v1::REVISION_ONE);
    settings->set_initial_window_size(kInitialWindowSize);
    outbox_->post({std::move(frame)});
  }

  auto [ctx, cancel] =
      common::WithCancel(common::WithValue(stream_->Context(), &tunnelMetadataIncomingContextKey, md));
  struct onExit {
    const common::CancelFunc& cancel;
    frameOutbox& outbox;
    ~onExit() {
      cancel();
      // Nothing more can reach the peer once the tunnel has ended.
      outbox.close();
    }
  } exit{cancel, *outbox_};

  for (;;) {
    common::Result<std::unique_ptr<v1::ClientToServer>> got = stream_->Recv();
    if (!got.ok()) {
      if (got.error() == common::ErrEOF()) return {};
      return got.error();
    }
    clientFrame frame = std::move(got.value());
    if (frame->frame_case() == v1::ClientToServer::kNewStream) {
      auto [keep, err] = createStream(ctx, frame->stream_id(), frame->new_stream());
      if (!err) continue;
      if (!keep) return err;
      v1::ServerToClient refusal;
      refusal.set_stream_id(frame->stream_id());
      *refusal.mutable_close_stream()->mutable_status() = statusOf(err);
      outbox_->post({std::move(refusal)});
      continue;
    }
    std::shared_ptr<tunnelServerStream> call = getStream(frame->stream_id());
    acceptClientFrame(call, std::move(frame));
  }
}

std::pair<bool, common::Error> tunnelServer::createStream(const common::ContextPtr& ctx, int64_t id,
                                                          const v1::NewStream& ns) {
  if (isClosing_ && isClosing_()) return {true, common::Error::WithCode(kUnavailable, "server is shutting down")};
  const int revision = static_cast<int>(ns.protocol_revision());
  if (revision != v1::REVISION_ZERO && revision != v1::REVISION_ONE) {
    return {true, common::Error::WithCode(
                      kUnavailable, common::Sprintf("server does not support protocol revision %d", revision))};
  }

  std::unique_lock<std::shared_mutex> lock(mu_);
  if (streams_.count(id) != 0) return {false, common::Errorf("cannot create stream ID %d: already exists", id)};

  std::string_view name = ns.method_name();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    return {true, common::Error::WithCode(kInvalidArgument, common::Sprintf("%s is not a well-formed method name", name))};
  }
  const serviceTable::entry* service = services_->find(std::string(name.substr(0, slash)));
  const methodRef method = service != nullptr ? findMethod(*service->desc, name.substr(slash + 1)) : methodRef{};
  if (method.unary == nullptr && method.stream == nullptr) {
    return {true, common::Error::WithCode(kUnimplemented, common::Sprintf("%s not implemented", name))};
  }
  const bool isClientStream = method.stream != nullptr && method.stream->clientStreams;
  const bool isServerStream = method.stream != nullptr && method.stream->serverStreams;

  // Request metadata, keys as the peer sent them; then the deadline.
  common::ContextPtr callCtx = ctx;
  std::optional<common::Metadata> md;
  if (ns.has_request_headers()) {
    md = fromProto(ns.request_headers());
    callCtx = common::NewIncomingContext(callCtx, *md);
  }
  const std::optional<std::chrono::nanoseconds> timeout = timeoutFromHeaders(md);
  auto [cctx, cancel] = timeout ? common::WithDeadline(callCtx, deadlineAfter(*timeout)) : common::WithCancel(callCtx);

  auto call = std::make_shared<tunnelServerStream>(cctx, cancel, weak_from_this(), id, std::string(name), stream_,
                                                   outbox_, isClientStream, isServerStream);
  // The sender and the receiver belong to the call, so they may refer to it.
  tunnelServerStream* raw = call.get();
  SendFunc sendFunc = [raw](std::string_view chunk, uint32_t size, bool first) {
    return raw->sendChunk(chunk, size, first);
  };
  if (revision == v1::REVISION_ONE) {
    call->sender_ = newSender(cctx, ns.initial_window_size(), std::move(sendFunc));
    call->receiver_ =
        newReceiver(measureClientFrame, [raw](uint32_t n) { raw->sendWindowUpdate(n); }, kInitialWindowSize);
  } else {
    call->sender_ = newSenderWithoutFlowControl(std::move(sendFunc));
    call->receiver_ = newReceiverWithoutFlowControl();
  }
  streams_.emplace(id, call);
  call->ctx_ = NewContextWithServerTransportStream(
      cctx, std::make_shared<tunnelServerTransportStream>(call, call->method_));

  const bool started = callTasks::shared().run([call, method, impl = service->impl] {
    const internal::counted task(internal::counted::callTask);
    call->serveStream(method, impl);
  });
  lock.unlock();
  if (!started) call->finishStream(common::Error::WithCode(kResourceExhausted, "cannot start a task for the call"));
  return {true, {}};
}

std::shared_ptr<tunnelServerStream> tunnelServer::getStream(int64_t id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void tunnelServer::removeStream(int64_t id, const tunnelServerStream* call) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = streams_.find(id);
  // A finish that comes again after a new call took the id leaves it alone.
  if (it != streams_.end() && it->second.get() == call) streams_.erase(it);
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

tunnelServerStream::tunnelServerStream(common::ContextPtr ctx, common::CancelFunc cancel,
                                       std::weak_ptr<tunnelServer> svr, int64_t streamID, std::string method,
                                       std::shared_ptr<tunnelStreamServer> stream,
                                       std::shared_ptr<frameOutbox> outbox, bool isClientStream,
                                       bool isServerStream)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      svr_(std::move(svr)),
      streamID_(streamID),
      method_(std::move(method)),
      stream_(std::move(stream)),
      outbox_(std::move(outbox)),
      isClientStream_(isClientStream),
      isServerStream_(isServerStream) {}

tunnelServerStream::~tunnelServerStream() { delete halfClosed_.load(); }

common::ContextPtr tunnelServerStream::Context() { return ctx_; }

common::Error tunnelServerStream::RecvMsg(google::protobuf::Message& msg) {
  readResult got = readMsg();
  if (got.err) {
    if (!got.ok) finishStream(got.err);
    return got.err;
  }
  if (!msg.ParseFromString(got.msg)) {
    return common::Error::WithCode(kInternal, "failed to unmarshal the request message");
  }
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
          kResourceExhausted,
          common::Sprintf("serialized message is too large: %d bytes > maximum %d bytes", size, kMaxMessageSize));
    } else if (!msg->SerializeToString(&data)) {
      encodeErr = common::Error::WithCode(kInternal, "failed to marshal the response message");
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
    return common::Error::WithCode(kInternal,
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
    readErr_ = common::Error::WithCode(
        kInvalidArgument, common::Sprintf("Already received request for non-client-stream method %s", method_));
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
          return fail(false, common::Error::WithCode(
                                 kInvalidArgument,
                                 common::Sprintf("received request message envelope before previous message finished (%d/%d)",
                                                 buffer.size(), expected)));
        }
        expected = frame.request_message().size();
        buffer = std::move(*frame.mutable_request_message()->mutable_data());
        break;
      case v1::ClientToServer::kMoreRequestData:
        if (expected == -1) {
          return fail(false, common::Error::WithCode(kInvalidArgument, "never received envelope for request message"));
        }
        buffer.append(frame.more_request_data());
        break;
      default:
        return fail(false, common::Error::WithCode(
                               kInvalidArgument, common::Sprintf("unrecognized frame type: %T", frameKindName(frame))));
    }
    if (static_cast<int64_t>(buffer.size()) > expected) {
      return fail(false, common::Error::WithCode(kInvalidArgument,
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
    err = common::Error::WithCode(kInternal, "panic");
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
  if (auto svr = svr_.lock()) svr->removeStream(streamID_, this);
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
