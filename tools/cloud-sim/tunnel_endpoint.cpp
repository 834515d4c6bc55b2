#include "tools/cloud-sim/tunnel_endpoint.h"

#include <grpcpp/server_context.h>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace cloudsim {

using tunnel::v1::ClientToServer;
using tunnel::v1::ServerToClient;

// The gRPC side of one tunnel. Operations start at once on the thread that
// asks for them (the completion queue allows that, and posting to the loop
// would cost it a wake-up per frame); their completions run on the loop
// thread and are reported to the tunnel. The initial metadata goes first: a
// write or the finish waits until it is out.
class TunnelEndpointStream final : public TunnelStream,
                                   public std::enable_shared_from_this<TunnelEndpointStream> {
 public:
  explicit TunnelEndpointStream(std::shared_ptr<CallLoop> loop) : loop_(std::move(loop)) {}

  void Read() override {
    std::lock_guard<std::mutex> lock(mu_);
    startLocked([this] {
      rw.Read(&in_, loop_->Tag([self = shared_from_this()](bool ok) {
        self->completed();
        self->tunnel->onReadDone(ok, self->in_);  // the next read starts only from here
        self->maybeOver();
      }));
    });
  }
  void Write(ClientToServer frame, bool more) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!metadataSent_) {
      held_.push_back([self = shared_from_this(), frame = std::move(frame), more]() mutable {
        self->Write(std::move(frame), more);
      });
      return;
    }
    out_ = std::move(frame);  // the tunnel has one write out at a time
    grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    startLocked([this, &options] {
      rw.Write(out_, options, loop_->Tag([self = shared_from_this()](bool ok) {
        self->completed();
        self->tunnel->onWriteDone(ok);
        self->maybeOver();
      }));
    });
  }
  void Finish(grpc::Status status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!metadataSent_) {
      held_.push_back([self = shared_from_this(), status] { self->Finish(status); });
      return;
    }
    startLocked([this, &status] {
      rw.Finish(status, loop_->Tag([self = shared_from_this()](bool) {
        self->completed();
        self->maybeOver();
      }));
    });
  }

  // Set on the loop thread before the first operation, then read-only.
  grpc::ServerContext ctx;
  grpc::ServerAsyncReaderWriter<ClientToServer, ServerToClient> rw{&ctx};
  std::shared_ptr<Tunnel> tunnel;

  void sendInitialMetadata() {
    std::lock_guard<std::mutex> lock(mu_);
    startLocked([this] {
      rw.SendInitialMetadata(loop_->Tag([self = shared_from_this()](bool) {
        std::deque<std::function<void()>> held;
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          --self->outstanding_;
          self->metadataSent_ = true;
          held.swap(self->held_);
        }
        for (auto& op : held) op();
      }));
    });
  }

  // Ends the call with `status` alone, before any response headers.
  void refuse(const grpc::Status& status) {
    std::lock_guard<std::mutex> lock(mu_);
    startLocked([this, &status] {
      rw.Finish(status, loop_->Tag([self = shared_from_this()](bool) {
        self->completed();
        self->maybeOver();
      }));
    });
  }

  // The call is over (finished or cancelled); ops still out report later.
  void onCallDone() {
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      callDone_ = true;
      cancelled = cancelled_ = ctx.IsCancelled();
    }
    if (cancelled && tunnel != nullptr) tunnel->onCancel();
    maybeOver();
  }

 private:
  // Starts an operation and counts it until its completion; nothing once
  // the queue is shutting down.
  void startLocked(const std::function<void()>& op) {
    if (loop_->StartIfLive(op)) ++outstanding_;
  }
  void completed() {
    std::lock_guard<std::mutex> lock(mu_);
    --outstanding_;
  }
  void maybeOver() {
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!callDone_ || outstanding_ != 0 || overReported_) return;
      overReported_ = true;
      cancelled = cancelled_;
    }
    if (tunnel != nullptr) tunnel->onDone(cancelled);
  }

  const std::shared_ptr<CallLoop> loop_;
  ServerToClient in_;   // owned by the read that is out
  ClientToServer out_;  // owned by the write that is out
  std::mutex mu_;       // guards the members below
  int outstanding_ = 0;
  bool metadataSent_ = false;
  std::deque<std::function<void()>> held_;
  bool callDone_ = false;
  bool cancelled_ = false;
  bool overReported_ = false;
};

TunnelEndpoint::TunnelEndpoint(std::vector<std::string> negotiate) : negotiate_(std::move(negotiate)) {}

TunnelEndpoint::~TunnelEndpoint() { Stop(); }

void TunnelEndpoint::Register(grpc::ServerBuilder& builder) {
  builder.RegisterService(&service_);
  loop_ = std::make_shared<CallLoop>(builder);
}

void TunnelEndpoint::Start() {
  loop_->Start();
  loop_->Post([this] { acceptNext(); });
}

void TunnelEndpoint::Stop() {
  if (loop_ == nullptr) return;
  loop_->Stop();
  // Streams whose end never came (the server cancelled them while shutting
  // down) are over all the same.
  for (auto& t : Tunnels()) t->onDone(true);
}

void TunnelEndpoint::StopAccepting() {
  if (loop_ != nullptr) loop_->EndRequests();
}

void TunnelEndpoint::acceptNext() {
  auto stream = std::make_shared<TunnelEndpointStream>(loop_);
  auto opened = [this, stream](bool ok) {
    if (!ok) return;  // the server is shutting down
    acceptNext();
    common::Metadata md;
    for (const auto& [key, value] : stream->ctx.client_metadata()) {
      md[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (refusal_) {
      stream->refuse(*refusal_);
      return;
    }
    for (const auto& value : negotiate_) stream->ctx.AddInitialMetadata("tunnel-negotiate", value);
    // The robot sends nothing before it has our headers.
    stream->sendInitialMetadata();
    stream->tunnel = std::shared_ptr<Tunnel>(
        new Tunnel(static_cast<int64_t>(tunnels_.size()) + 1, std::move(md), negotiate_, stream));
    stream->tunnel->start();
    tunnels_.push_back(stream->tunnel);
    cv_.notify_all();
  };
  loop_->RequestIfOpen([&] {
    stream->ctx.AsyncNotifyWhenDone(loop_->Tag([stream](bool) { stream->onCallDone(); }));
    service_.RequestOpenReverseTunnel(&stream->ctx, &stream->rw, loop_->cq(), loop_->cq(),
                                      loop_->Tag(std::move(opened)));
  });
}

void TunnelEndpoint::SetNegotiate(std::vector<std::string> negotiate) {
  std::lock_guard<std::mutex> lock(mu_);
  negotiate_ = std::move(negotiate);
}

void TunnelEndpoint::SetRefusal(std::optional<grpc::Status> status) {
  std::lock_guard<std::mutex> lock(mu_);
  refusal_ = std::move(status);
}

std::shared_ptr<Tunnel> TunnelEndpoint::WaitTunnel(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return taken_ < tunnels_.size(); })) return nullptr;
  return tunnels_[taken_++];
}

std::vector<std::shared_ptr<Tunnel>> TunnelEndpoint::Tunnels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnels_;
}

std::vector<std::shared_ptr<Tunnel>> TunnelEndpoint::LiveTunnels() const {
  std::vector<std::shared_ptr<Tunnel>> live;
  for (auto& t : Tunnels()) {
    if (t->Live()) live.push_back(t);
  }
  return live;
}

std::shared_ptr<Tunnel> TunnelEndpoint::Current() const {
  auto live = LiveTunnels();
  return live.empty() ? nullptr : live.back();
}

void TunnelEndpoint::EndAll(const grpc::Status& status) {
  for (auto& t : LiveTunnels()) t->End(status);
}

}  // namespace cloudsim
