#include "reverse-tunnel/tests/tunnel_fixture.h"

#include "tools/cloud-sim/frames.h"

#include <algorithm>
#include <sstream>

namespace tunneltest {

// ------------------------------------------------------------ frames

std::string describe(const tunnel::v1::Metadata& md) {
  // Copying into a std::map sorts the keys and keeps each key's values in the order received, so
  // {b:[2], a:[1,3]} renders as "{a:1,3 b:2}".
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [key, values] : md.md()) sorted[key].assign(values.val().begin(), values.val().end());
  std::ostringstream out;
  out << "{";
  bool firstKey = true;
  for (const auto& [key, values] : sorted) {
    out << (firstKey ? "" : " ") << key << ":";
    firstKey = false;
    for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  }
  out << "}";
  return out.str();
}

namespace {
std::string showData(const std::string& data) {
  // Data longer than 16 bytes shows only its length, so 20 bytes give "#20". Shorter data is
  // quoted, with bytes outside printable ASCII written as \xNN, so "a\n" gives 'a\x0a'.
  if (data.size() > 16) return "#" + std::to_string(data.size());
  std::string out = "'";
  for (unsigned char c : data) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      // "\x0a" takes four characters plus the terminator, hence five bytes.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}
}  // namespace

std::string describe(const ServerToClient& f) {
  switch (f.frame_case()) {
    case ServerToClient::kSettings: {
      std::string out = "settings";
      // Revisions 1 and 2 with a window of 65536 render as "settings 1 2 window=65536".
      for (int r : f.settings().supported_protocol_revisions()) out += " " + std::to_string(r);
      return out + " window=" + std::to_string(f.settings().initial_window_size());
    }
    case ServerToClient::kResponseHeaders:
      return "headers " + describe(f.response_headers());
    case ServerToClient::kResponseMessage:
      // Shows the declared size, then the data, so "message 5 'hello'" for a whole five-byte
      // message.
      return "message " + std::to_string(f.response_message().size()) + " " + showData(f.response_message().data());
    case ServerToClient::kMoreResponseData:
      return "more " + showData(f.more_response_data());
    case ServerToClient::kCloseStream: {
      const auto& cs = f.close_stream();
      std::string out = "close";
      // A close without a status reads "close OK". With code 3 and message "bad" it reads "close 3
      // \"bad\"", followed by " trailers {...}" when trailers are present.
      if (cs.has_status()) {
        out += " " + std::to_string(cs.status().code()) + " \"" + cs.status().message() + "\"";
      } else {
        out += " OK";
      }
      return out + (cs.has_response_trailers() ? " trailers " + describe(cs.response_trailers()) : "");
    }
    case ServerToClient::kWindowUpdate:
      return "window " + std::to_string(f.window_update());
    case ServerToClient::FRAME_NOT_SET:
      break;
  }
  return "none";
}

// Encodes the same StringValue that the test service's default handlers decode and echo.
std::string req(const std::string& value) {
  google::protobuf::StringValue v;
  v.set_value(value);
  return v.SerializeAsString();
}

// The peer's frames are cloud-sim's.
ClientToServer newStream(int64_t id, const std::string& method, int revision, uint32_t window,
                         const std::optional<common::Metadata>& headers) {
  return cloudsim::NewStreamFrame(id, method, revision, window, headers);
}
ClientToServer requestMessage(int64_t id, uint32_t size, const std::string& data) {
  return cloudsim::RequestMessageFrame(id, size, data);
}
ClientToServer requestMessage(int64_t id, const std::string& data) { return cloudsim::RequestMessageFrame(id, data); }
ClientToServer moreRequestData(int64_t id, const std::string& data) { return cloudsim::MoreRequestDataFrame(id, data); }
ClientToServer halfClose(int64_t id) { return cloudsim::HalfCloseFrame(id); }
ClientToServer cancelFrame(int64_t id) { return cloudsim::CancelFrame(id); }
ClientToServer windowUpdate(int64_t id, uint32_t n) { return cloudsim::WindowUpdateFrame(id, n); }
ClientToServer noKind(int64_t id) { return cloudsim::NoKindFrame(id); }

// ------------------------------------------------------ in-memory tunnel

common::Result<std::unique_ptr<ClientToServer>> fakeTunnel::Recv() {
  std::unique_lock<std::mutex> lock(mu_);
  // Frames already queued are still delivered after end, and the end error is returned only once
  // the queue is empty. Every later call returns that same error.
  cv_.wait(lock, [this] { return !in_.empty() || end_; });
  if (in_.empty()) return end_;
  auto frame = std::make_unique<ClientToServer>(std::move(in_.front()));
  in_.pop_front();
  return frame;
}

common::Error fakeTunnel::Send(const ServerToClient& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once failSends is set, held frames are never released, so they are never seen.
  if (sendErr_) return sendErr_;
  // Held frames go out before this one, keeping their order: SendBuffered(A) then Send(B) leaves
  // out_ as [..., A, B].
  out_.insert(out_.end(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  held_.clear();
  out_.push_back(frame);
  cv_.notify_all();
  return {};
}

common::Error fakeTunnel::SendBuffered(const ServerToClient& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sendErr_) return sendErr_;
  // There is no notify here, because held frames are not in out_ and no waiter's predicate can
  // change yet.
  held_.push_back(frame);
  return {};
}

void fakeTunnel::push(const ClientToServer& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  in_.push_back(frame);
  cv_.notify_all();
}

void fakeTunnel::end(common::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first end wins. A later call keeps the first error but still wakes waiters.
  if (!end_) end_ = std::move(err);
  cv_.notify_all();
}

void fakeTunnel::failSends(common::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  sendErr_ = std::move(err);
}

std::vector<ServerToClient> fakeTunnel::sent() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers iterate without holding mu_.
  return out_;
}

std::vector<std::string> fakeTunnel::framesOf(int64_t id) {
  std::vector<std::string> out;
  for (const auto& f : sent()) {
    if (f.stream_id() == id) out.push_back(describe(f));
  }
  return out;
}

void fakeTunnel::waitUntil(const std::function<bool(const std::vector<ServerToClient>&)>& pred,
                           const std::string& what) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs under mu_ on each wake-up. On timeout, wait_for returns false and hung
  // exits the process.
  if (!cv_.wait_for(lock, kMustEnd, [&] { return pred(out_); })) hung(what);
}

std::vector<std::string> fakeTunnel::waitClosed(int64_t id) {
  waitUntil(
      [id](const std::vector<ServerToClient>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [id](const ServerToClient& f) { return f.stream_id() == id && f.has_close_stream(); });
      },
      "close_stream of stream " + std::to_string(id));
  // Re-reads the frames after the wait, so frames sent after the close also appear.
  return framesOf(id);
}

void fakeTunnel::waitFrame(int64_t id, const std::string& description) {
  waitUntil(
      [&](const std::vector<ServerToClient>& frames) {
        return std::any_of(frames.begin(), frames.end(), [&](const ServerToClient& f) {
          // Needs an exact match with describe's text, such as "window 100".
          return f.stream_id() == id && describe(f) == description;
        });
      },
      "frame '" + description + "' on stream " + std::to_string(id));
}

// -------------------------------------------------------- test service

std::unique_ptr<google::protobuf::Message> stringValue(const std::string& v) {
  auto m = std::make_unique<google::protobuf::StringValue>();
  m->set_value(v);
  return m;
}

testService::testService()
    : unary([](const common::ContextPtr&,
               const tunnel::Decoder& decode) -> common::Result<std::unique_ptr<google::protobuf::Message>> {
        google::protobuf::StringValue in;
        // A decode failure is returned as the handler's error, unchanged.
        if (common::Error err = decode(in)) return err;
        return stringValue(in.value());
      }),
      stream([](tunnel::ServerStream& s) -> common::Error {
        for (;;) {
          google::protobuf::StringValue in;
          common::Error err = s.RecvMsg(in);
          // The peer's end-of-stream error ends the echo loop with OK. Any other receive or send
          // error ends it with that error.
          if (err == common::ErrEOF()) return {};
          if (err) return err;
          if ((err = s.SendMsg(in))) return err;
        }
      }) {}

namespace {
common::Error runStream(tunnel::ServiceImpl& impl, tunnel::ServerStream& s) {
  // The registered impl must be a testService; a dynamic_cast to a reference throws std::bad_cast
  // otherwise.
  return dynamic_cast<testService&>(impl).stream(s);
}
}  // namespace

const tunnel::ServiceDesc& testServiceDesc() {
  // The function-local static is built once. The three streaming methods share runStream and
  // differ only in their two flags.
  static const tunnel::ServiceDesc desc{
      "test.Svc",
      &tunnel::Implements<testService>,
      {{"Unary",
        [](tunnel::ServiceImpl& impl, const common::ContextPtr& ctx, const tunnel::Decoder& decode) {
          return dynamic_cast<testService&>(impl).unary(ctx, decode);
        }}},
      {
          {"Bidi", runStream, true, true},
          {"Upload", runStream, false, true},
          {"Download", runStream, true, false},
      },
      "test/svc.proto",
  };
  return desc;
}

const tunnel::ServiceDesc& otherServiceDesc() {
  static const tunnel::ServiceDesc desc{
      "other.Svc",
      &tunnel::Implements<otherService>,
      {{"Ping",
        [](tunnel::ServiceImpl&, const common::ContextPtr&,
           const tunnel::Decoder&) -> common::Result<std::unique_ptr<google::protobuf::Message>> {
          // Ignores the request and answers "pong", so otherService needs no members.
          return stringValue("pong");
        }}},
      {},
      "other/svc.proto",
  };
  return desc;
}

// ------------------------------------------------------------- session

session::session(std::shared_ptr<testService> svc, options o) : tunnel_(std::make_shared<fakeTunnel>(o.ctx)) {
  // The table registers only test.Svc, backed by the given service.
  auto table = std::make_shared<tunnel::serviceTable>();
  table->add(&testServiceDesc(), std::move(svc));
  server_ = std::make_shared<tunnel::tunnelServer>(tunnel_, table, o.acceptsSettings, o.opts, o.isClosing);
  // The lambda captures its own copy of server_, so the serving thread keeps the server alive. The
  // session announces hostname "robot".
  result_ = std::async(std::launch::async, [server = server_] {
    return server->serve({{"hostname", {"robot"}}});
  });
}

session::~session() {
  // Ends the peer's side and joins serve, so the thread never outlives the fake tunnel.
  if (!done_) (void)finish();
}

common::Error session::finish(common::Error end) {
  // If end was already called, this error is dropped, because the first end wins.
  tunnel_->end(std::move(end));
  return result();
}

common::Error session::result() {
  if (!done_) {
    // done_ caches the outcome, because a future's get may be called only once.
    err_ = await(result_, "the session's reader");
    done_ = true;
  }
  return err_;
}

// ------------------------------------------------- stand-in cloud

void cloudTunnelTest::SetUp() {
  // Start returns an error that is empty on success. A failed ASSERT returns from SetUp only.
  sim_ = std::make_unique<cloudsim::CloudSim>(cloudsim::Options{.tunnel = true});
  ASSERT_FALSE(sim_->Start()) << "cloud-sim did not start";
  auto channel = grpc::CreateChannel(sim_->addr(), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kMustEnd));
  stub_ = tunnel::NewTunnelServiceClient(channel);
  svc_ = std::make_shared<testService>();
}

// SetUp creates sim_ before any assertion can return, so it exists here.
void cloudTunnelTest::TearDown() { sim_->Shutdown(); }

}  // namespace tunneltest
