/*
 * Serves one tunnel: `serve` sends the optional settings frame, then reads frames until the stream
 * ends, opening calls for `new_stream` frames and routing the others to their call through
 * `streams_`. `createStream` parses the method name and the deadline, registers a
 * `tunnelServerStream` under `mu_` and starts its `serveStream` on the shared call tasks. Finished
 * calls leave the table through `removeStream`. The settings frame and refusals go out through the
 * shared outbox, which `serve` closes after cancelling the tunnel context.
 */
#include "reverse-tunnel/tunnel_server.h"

#include <grpcpp/support/status.h>

#include <limits>
#include <string>

#include "reverse-tunnel/call_tasks.h"
#include "reverse-tunnel/protocol.h"

namespace tunnel {

namespace {

// Where the tunnel context keeps the tunnel's own request metadata.
const char tunnelMetadataIncomingContextKey = 0;

// The deadline `d` from now, kept within the clock's range.
common::Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  using duration = common::Clock::duration;
  const duration since = common::Clock::now().time_since_epoch();
  const auto step = std::chrono::duration_cast<duration>(d).count();
  duration::rep sum;
  // Overflow saturates rather than wraps: a huge timeout becomes the latest representable
  // deadline, and a huge negative one becomes the earliest.
  if (__builtin_add_overflow(since.count(), step, &sum)) {
    return step > 0 ? common::Clock::time_point::max() : common::Clock::time_point::min();
  }
  return common::Clock::time_point(duration(sum));
}

}  // namespace

// --------------------------------------------------------------- helpers

std::optional<std::chrono::nanoseconds> timeoutFromHeaders(const std::optional<common::Metadata>& md) {
  if (!md) return std::nullopt;
  auto it = md->find("grpc-timeout");
  if (it == md->end() || it->second.empty()) return std::nullopt;
  std::string_view v = it->second.back();
  // A value needs at least one digit and the unit letter; for "5S", `digits` is "5" and the unit
  // is 'S'.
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
    // Rejects a digit that would push `magnitude * 10 + digit` past `limit`. For a positive value,
    // magnitude 922337203685477580 followed by 8 exceeds `(limit - 8) / 10` and is refused.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest
  // int64 value.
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
  // For example, "9999999999H" overflows the product and clamps to the largest duration.
  if (__builtin_mul_overflow(value, unit, &ns)) {
    ns = value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(ns);
}

methodRef findMethod(const ServiceDesc& desc, std::string_view name) {
  for (const MethodDesc& m : desc.methods) {
    // Unary methods are searched first, so a name that also appears among the streams resolves to
    // the unary one.
    if (m.methodName == name) return {&m, nullptr};
  }
  for (const StreamDesc& s : desc.streams) {
    if (s.streamName == name) return {nullptr, &s};
  }
  // Both pointers are null; `createStream` reports this as UNIMPLEMENTED.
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
  // The settings frame is posted before any frame is read. It always offers revision zero, and
  // offers revision one only when flow control is enabled.
  if (clientAcceptsSettings_) {
    v1::ServerToClient frame;
    frame.set_stream_id(kSettingsStreamID);
    v1::Settings* settings = frame.mutable_settings();
    settings->add_supported_protocol_revisions(v1::REVISION_ZERO);
    if (!tunnelOpts_.disableFlowControl) settings->add_supported_protocol_revisions(v1::REVISION_ONE);
    settings->set_initial_window_size(kInitialWindowSize);
    outbox_->post({std::move(frame)});
  }

  // Every call context derives from `ctx`, so cancelling it on exit reaches all calls still
  // running.
  auto [ctx, cancel] =
      common::WithCancel(common::WithValue(stream_->Context(), &tunnelMetadataIncomingContextKey, md));
  // The destructor runs on every way out of the loop, including an exception from `Recv` or a
  // handler setup.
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
      // The peer ending the stream is a clean end, reported as no error.
      if (got.error() == common::ErrEOF()) return {};
      return got.error();
    }
    clientFrame frame = std::move(got.value());
    if (frame->frame_case() == v1::ClientToServer::kNewStream) {
      auto [keep, err] = createStream(ctx, frame->stream_id(), frame->new_stream());
      if (!err) continue;
      // Only a duplicate stream id gets here; it ends the whole tunnel instead of refusing one
      // call.
      if (!keep) return err;
      v1::ServerToClient refusal;
      refusal.set_stream_id(frame->stream_id());
      *refusal.mutable_close_stream()->mutable_status() = statusOf(err);
      outbox_->post({std::move(refusal)});
      continue;
    }
    // Frames for an unknown or already finished id yield null, and `acceptClientFrame` drops them.
    std::shared_ptr<tunnelServerStream> call = getStream(frame->stream_id());
    acceptClientFrame(call, std::move(frame));
  }
}

std::pair<bool, common::Error> tunnelServer::createStream(const common::ContextPtr& ctx, int64_t id,
                                                          const v1::NewStream& ns) {
  // An empty `isClosing_` means the server never refuses calls for shutting down.
  if (isClosing_ && isClosing_()) {
    return {true, common::Error::WithCode(grpc::StatusCode::UNAVAILABLE, "server is shutting down")};
  }
  const int revision = static_cast<int>(ns.protocol_revision());
  if (revision != v1::REVISION_ZERO && revision != v1::REVISION_ONE) {
    return {true, common::Error::WithCode(grpc::StatusCode::UNAVAILABLE,
                                          common::Sprintf("server does not support protocol revision %d", revision))};
  }

  // Held until the call is registered and its task submitted, so the duplicate check and the
  // insert happen together.
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (streams_.count(id) != 0) return {false, common::Errorf("cannot create stream ID %d: already exists", id)};

  std::string_view name = ns.method_name();
  // "/pkg.Svc/Get" becomes "pkg.Svc/Get", splitting into service "pkg.Svc" and method "Get". A
  // name with no second slash is refused.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    return {true, common::Error::WithCode(grpc::StatusCode::INVALID_ARGUMENT,
                                          common::Sprintf("%s is not a well-formed method name", name))};
  }
  const serviceTable::entry* service = services_->find(std::string(name.substr(0, slash)));
  // An unknown service yields an empty reference, which leads to the same UNIMPLEMENTED refusal as
  // an unknown method.
  const methodRef method = service != nullptr ? findMethod(*service->desc, name.substr(slash + 1)) : methodRef{};
  if (method.unary == nullptr && method.stream == nullptr) {
    return {true,
            common::Error::WithCode(grpc::StatusCode::UNIMPLEMENTED, common::Sprintf("%s not implemented", name))};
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
  // Without request headers `md` stays empty, so the call has no deadline and only the tunnel's
  // cancellation ends it.
  const std::optional<std::chrono::nanoseconds> timeout = timeoutFromHeaders(md);
  auto [cctx, cancel] = timeout ? common::WithDeadline(callCtx, deadlineAfter(*timeout)) : common::WithCancel(callCtx);

  auto call = tunnelServerStream::make(cctx, cancel, weak_from_this(), id, std::string(name), stream_, outbox_,
                                      isClientStream, isServerStream, revision, ns.initial_window_size());
  // Registered before its task starts, so frames routed right after this `new_stream` already find
  // the call.
  streams_.emplace(id, call);

  const bool started = callTasks::shared().run([call, method, impl = service->impl] {
    const internal::counted task(internal::counted::callTask);
    call->serveStream(method, impl);
  });
  // Released before finishing: a finishing call leaves the table through `removeStream`, which
  // takes `mu_`.
  lock.unlock();
  // The refused call still reports its status to the peer and leaves the table. The tunnel goes
  // on.
  if (!started) {
    call->finishStream(
        common::Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED, "cannot start a task for the call"));
  }
  return {true, {}};
}

std::shared_ptr<tunnelServerStream> tunnelServer::getStream(int64_t id) const {
  // Lookups take the shared lock, so they do not block one another.
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void tunnelServer::removeStream(int64_t id, const tunnelServerStream* call) {
  // Compares the pointer, not just the id, because ids can be reused after a call finishes.
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = streams_.find(id);
  // A finish that comes again after a new call took the id leaves it alone.
  if (it != streams_.end() && it->second.get() == call) streams_.erase(it);
}

}  // namespace tunnel
