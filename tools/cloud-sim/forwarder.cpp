#include "tools/cloud-sim/forwarder.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace cloudsim {
namespace {

// Transport-level keys that gRPC sets itself and that a call must not carry
// as its own metadata.
bool reserved(const std::string& key) {
  return key.empty() || key[0] == ':' || key.rfind("grpc-", 0) == 0 || key == "content-type" || key == "te" ||
         key == "user-agent" || key == "host";
}

bool binaryKey(const std::string& key) { return key.size() > 4 && key.compare(key.size() - 4, 4, "-bin") == 0; }

bool validKey(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool printable(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The client's metadata and deadline as the tunnelled call's request headers.
common::Metadata requestHeaders(const grpc::GenericServerContext& ctx) {
  common::Metadata md;
  for (const auto& [k, v] : ctx.client_metadata()) {
    std::string key(k.data(), k.size());
    if (reserved(key) || binaryKey(key)) continue;
    md[key].emplace_back(v.data(), v.size());
  }
  auto deadline = ctx.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    md["grpc-timeout"] = {GrpcTimeout(deadline - std::chrono::system_clock::now())};
  }
  return md;
}

// Adds the robot's headers or trailers that gRPC can carry to the client:
// keys in lower case, values that a header can hold.
void addMetadata(grpc::GenericServerContext* ctx, const common::Metadata& md, bool trailing) {
  for (const auto& [k, values] : md) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (reserved(key) || !validKey(key)) continue;
    for (const auto& value : values) {
      if (!binaryKey(key) && !printable(value)) continue;
      if (trailing) {
        ctx->AddTrailingMetadata(key, value);
      } else {
        ctx->AddInitialMetadata(key, value);
      }
    }
  }
}

grpc::StatusCode toCode(int code) {
  return code >= 0 && code <= 16 ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::UNKNOWN;
}

grpc::Status toStatus(const common::Error& err) { return grpc::Status(toCode(err.code().value_or(2)), err.text()); }

grpc::Status toStatus(const CallEnd& end) {
  if (!end.status) return grpc::Status::OK;
  std::string details = end.status->details_size() > 0 ? end.status->SerializeAsString() : std::string();
  return grpc::Status(toCode(end.code()), end.message(), details);
}

std::string toString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// One forwarded call, on the forwarder's loop thread only. Every event (an
// operation done, the tunnelled call's observer) runs `pump`, which works
// out the next step. The operations' tags hold the call alive.
class Forwarder::Call : public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<CallLoop> loop, TunnelEndpoint& tunnels, int revision)
      : loop_(std::move(loop)), tunnels_(tunnels), revision_(revision) {}

  grpc::GenericServerContext ctx;
  grpc::GenericServerAsyncReaderWriter rw{&ctx};

  void start() {
    std::shared_ptr<Tunnel> tunnel = tunnels_.Current();
    if (tunnel == nullptr) {
      finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no tunnel"));
      return;
    }
    CallOptions options;
    options.method = ctx.method();
    options.headers = requestHeaders(ctx);
    options.revision = revision_;
    auto call = tunnel->OpenCall(options);
    if (!call) {
      finish(toStatus(call.error()));
      return;
    }
    call_ = *call;
    call_->SetObserver([loop = std::weak_ptr<CallLoop>(loop_), self = weak_from_this()] {
      if (auto l = loop.lock()) {
        l->Post([self] {
          if (auto c = self.lock()) c->pump();
        });
      }
    });
    pump();
  }

  // The client's call is over: finished, or cancelled by the client.
  void onCallDone() {
    if (ctx.IsCancelled()) {
      finished_ = true;  // nothing more to send; a cancelled call needs no Finish
      // Fails only when the tunnel is gone, which ends the call as well.
      if (call_ != nullptr) (void)call_->Cancel();
    }
    if (call_ != nullptr) call_->SetObserver(nullptr);
  }

 private:
  // Starts `op` with a tag whose completion runs `done(ok)` and pumps again.
  template <class Op, class Done>
  void startOp(Op op, Done done) {
    if (loop_->stopping()) return;
    op(loop_->Tag([self = shared_from_this(), done](bool ok) {
      done(*self, ok);
      self->pump();
    }));
  }

  void finish(const grpc::Status& status) {
    finished_ = true;
    startOp([&](void* tag) { rw.Finish(status, tag); }, [](Call&, bool) {});
  }

  void pump() {
    if (finished_) return;
    // The next request message is read once the previous one is on the tunnel.
    if (!reading_ && !clientDone_ && call_->AllSent()) {
      reading_ = true;
      startOp([this](void* tag) { rw.Read(&in_, tag); },
            [](Call& c, bool ok) {
              c.reading_ = false;
              // Send and HalfClose fail only once the call can carry nothing
              // more; its end then reaches the client below.
              if (ok) {
                (void)c.call_->Send(toString(c.in_));
              } else {
                c.clientDone_ = true;
                (void)c.call_->HalfClose();
              }
            });
    }
    if (!headersDone_) {
      if (auto headers = call_->TryHeaders()) {
        addMetadata(&ctx, *headers, false);
        headersDone_ = true;
        headersInFlight_ = true;
        startOp([this](void* tag) { rw.SendInitialMetadata(tag); }, [](Call& c, bool) { c.headersInFlight_ = false; });
        return;
      }
      if (!call_->TryFinish()) return;
      headersDone_ = true;  // closed without headers: Finish sends them
    }
    if (headersInFlight_ || writing_) return;
    auto message = call_->TryRecv();
    if (!message) return;
    if (message->ok()) {
      grpc::Slice slice(**message);
      out_ = grpc::ByteBuffer(&slice, 1);
      writing_ = true;
      startOp([this](void* tag) { rw.Write(out_, tag); }, [](Call& c, bool) { c.writing_ = false; });
      return;
    }
    if (!common::Is(message->error(), common::ErrEOF())) {
      (void)call_->Cancel();  // the robot broke the call's framing; a failure here changes nothing
      finish(toStatus(message->error()));
      return;
    }
    auto end = call_->TryFinish();
    if (!end) return;
    if (!end->ok()) {
      finish(toStatus(end->error()));
      return;
    }
    addMetadata(&ctx, (*end)->trailers, true);
    finish(toStatus(**end));
  }

  const std::shared_ptr<CallLoop> loop_;
  TunnelEndpoint& tunnels_;
  const int revision_;
  std::shared_ptr<TunnelCall> call_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  bool reading_ = false;
  bool clientDone_ = false;
  bool headersDone_ = false;
  bool headersInFlight_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

Forwarder::Forwarder(TunnelEndpoint& tunnels, ForwarderOptions options)
    : tunnels_(tunnels), options_(std::move(options)) {}

Forwarder::~Forwarder() { Shutdown(); }

common::Error Forwarder::Start() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options_.listen, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterAsyncGenericService(&service_);
  loop_ = std::make_shared<CallLoop>(builder);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    loop_->Stop();
    return common::Errorf("cannot listen on %s", options_.listen);
  }
  loop_->Start();
  loop_->Post([this] { acceptNext(); });
  return {};
}

void Forwarder::Shutdown() {
  if (server_ == nullptr) return;
  loop_->EndRequests();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  loop_->Stop();
  server_->Wait();
  server_.reset();
}

void Forwarder::acceptNext() {
  auto call = std::make_shared<Call>(loop_, tunnels_, options_.revision);
  loop_->RequestIfOpen([&] {
    call->ctx.AsyncNotifyWhenDone(loop_->Tag([call](bool) { call->onCallDone(); }));
    service_.RequestCall(&call->ctx, &call->rw, loop_->cq(), loop_->cq(), loop_->Tag([this, call](bool ok) {
      if (!ok) return;  // the server is shutting down
      acceptNext();
      call->start();
    }));
  });
}

std::string Forwarder::addr() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace cloudsim
