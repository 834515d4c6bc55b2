#include "tools/cloud-sim/forwarder.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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
common::Metadata requestHeaders(const grpc::GenericCallbackServerContext& ctx) {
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
void addMetadata(grpc::GenericCallbackServerContext* ctx, const common::Metadata& md, bool trailing) {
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

// One forwarded call. gRPC's reactions and the tunnel call's observer all
// run `pumpLocked` under the guard's lock, which works out the next step;
// gRPC runs the reactions on its own threads, never inline, so starting an
// operation under that lock is safe. The guard outlives the reactor, so an
// observer that fires late finds `self` empty.
class ForwardCall final : public grpc::ServerGenericBidiReactor {
 public:
  ForwardCall(grpc::GenericCallbackServerContext* ctx, TunnelEndpoint& tunnels, int revision) : ctx_(ctx) {
    std::shared_ptr<Tunnel> tunnel = tunnels.Current();
    if (tunnel == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no tunnel"));
      return;
    }
    CallOptions options;
    options.method = ctx->method();
    options.headers = requestHeaders(*ctx);
    options.revision = revision;
    auto call = tunnel->OpenCall(options);
    if (!call) {
      Finish(toStatus(call.error()));
      return;
    }
    call_ = *call;
    guard_ = std::make_shared<Guard>();
    guard_->self = this;
    std::lock_guard<std::mutex> lock(guard_->mu);
    call_->SetObserver([guard = guard_] {
      std::lock_guard<std::mutex> lock(guard->mu);
      if (guard->self != nullptr) guard->self->pumpLocked();
    });
    reading_ = true;
    StartRead(&in_);
    pumpLocked();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> lock(guard_->mu);
    reading_ = false;
    // Send and HalfClose fail only once the call can carry nothing more; its
    // end then reaches the client through pumpLocked.
    if (ok) {
      (void)call_->Send(toString(in_));
    } else {
      clientDone_ = true;
      (void)call_->HalfClose();
    }
    pumpLocked();
  }

  void OnSendInitialMetadataDone(bool) override {
    std::lock_guard<std::mutex> lock(guard_->mu);
    headersInFlight_ = false;
    pumpLocked();
  }

  void OnWriteDone(bool) override {
    std::lock_guard<std::mutex> lock(guard_->mu);
    writing_ = false;
    pumpLocked();
  }

  void OnCancel() override {
    if (guard_ == nullptr) return;
    std::lock_guard<std::mutex> lock(guard_->mu);
    cancelled_ = true;
    (void)call_->Cancel();  // fails only when the tunnel is gone, which ends the call as well
    pumpLocked();
  }

  void OnDone() override {
    if (guard_ != nullptr) {
      std::lock_guard<std::mutex> lock(guard_->mu);
      guard_->self = nullptr;
    }
    if (call_ != nullptr) call_->SetObserver(nullptr);
    delete this;
  }

 private:
  struct Guard {
    std::mutex mu;
    ForwardCall* self = nullptr;
  };

  void finishLocked(const grpc::Status& status) {
    finished_ = true;
    Finish(status);
  }

  void pumpLocked() {
    if (finished_) return;
    if (cancelled_) {
      finishLocked(grpc::Status::CANCELLED);
      return;
    }
    // The next request message is read once the previous one is on the tunnel.
    if (!reading_ && !clientDone_ && call_->AllSent()) {
      reading_ = true;
      StartRead(&in_);
    }
    if (!headersDone_) {
      if (auto headers = call_->TryHeaders()) {
        addMetadata(ctx_, *headers, false);
        headersDone_ = true;
        headersInFlight_ = true;
        StartSendInitialMetadata();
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
      StartWrite(&out_);
      return;
    }
    if (!common::Is(message->error(), common::ErrEOF())) {
      (void)call_->Cancel();  // the robot broke the call's framing; a failure here changes nothing
      finishLocked(toStatus(message->error()));
      return;
    }
    auto end = call_->TryFinish();
    if (!end) return;
    if (!end->ok()) {
      finishLocked(toStatus(end->error()));
      return;
    }
    addMetadata(ctx_, (*end)->trailers, true);
    finishLocked(toStatus(**end));
  }

  grpc::GenericCallbackServerContext* const ctx_;
  std::shared_ptr<TunnelCall> call_;
  std::shared_ptr<Guard> guard_;
  // Guarded by guard_->mu.
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  bool reading_ = false;
  bool clientDone_ = false;
  bool headersDone_ = false;
  bool headersInFlight_ = false;
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace

class Forwarder::Service final : public grpc::CallbackGenericService {
 public:
  Service(TunnelEndpoint& tunnels, int revision) : tunnels_(tunnels), revision_(revision) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new ForwardCall(ctx, tunnels_, revision_);
  }

 private:
  TunnelEndpoint& tunnels_;
  const int revision_;
};

Forwarder::Forwarder(TunnelEndpoint& tunnels, ForwarderOptions options)
    : tunnels_(tunnels), options_(std::move(options)) {}

Forwarder::~Forwarder() { Shutdown(); }

common::Error Forwarder::Start() {
  service_ = std::make_unique<Service>(tunnels_, options_.revision);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options_.listen, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    return common::Errorf("cannot listen on %s", options_.listen);
  }
  return {};
}

void Forwarder::Shutdown() {
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

std::string Forwarder::addr() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace cloudsim
