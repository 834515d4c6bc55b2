#include "tools/cloud-sim/call_loop.h"

#include <grpc/support/time.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
// The loop finishes stream operations that other threads start. gRPC orders
// the two inside its own library, which is not built with the thread
// sanitizer, so the operation set that gRPC's inline code fills on one thread
// and finalizes on this one reads as a race. A stream has one read and one
// write out at a time, so no real race on an operation set is hidden.
// Whatever runs this loop (the tests, the cloud-sim executable) gets it.
extern "C" const char* __tsan_default_suppressions() { return "race:grpc::internal::CallOpSet\n"; }
#endif

namespace cloudsim {

CallLoop::CallLoop(grpc::ServerBuilder& builder) : cq_(builder.AddCompletionQueue()) {}

CallLoop::~CallLoop() { Stop(); }

void CallLoop::Start() {
  thread_ = std::thread([this] { run(); });
}

void CallLoop::Post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopRequested_) return;
  posted_.push_back(std::move(work));
  wakeLocked();
}

void CallLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopRequested_) return;
    stopRequested_ = true;
    if (thread_.joinable()) wakeLocked();
  }
  if (thread_.joinable()) {
    thread_.join();
  } else if (cq_ != nullptr) {
    // Never started: nothing is pending but the queue must still be drained.
    {
      std::lock_guard<std::mutex> start(startMu_);
      stopping_ = true;
      cq_->Shutdown();
    }
    run();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Operations that were never started by gRPC (requests of a server that
  // shut down) do not complete: free them here.
  for (Op* op : ops_) delete op;
  ops_.clear();
}

void* CallLoop::Tag(std::function<void(bool)> done) {
  auto* op = new Op{std::move(done)};
  std::lock_guard<std::mutex> lock(mu_);
  ops_.insert(op);
  return op;
}

void CallLoop::wakeLocked() {
  if (wake_ != nullptr) return;
  wake_ = std::make_unique<grpc::Alarm>();
  wake_->Set(cq_.get(), gpr_now(GPR_CLOCK_MONOTONIC), &wakeTag_);
}

void CallLoop::runPosted() {
  std::deque<std::function<void()>> work;
  std::unique_ptr<grpc::Alarm> fired;
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work.swap(posted_);
    fired = std::move(wake_);
    stop = stopRequested_;
  }
  for (auto& w : work) w();
  if (stop && !stopping_) {
    std::lock_guard<std::mutex> start(startMu_);
    stopping_ = true;
    cq_->Shutdown();
  }
}

bool CallLoop::StartIfLive(const std::function<void()>& start) {
  std::lock_guard<std::mutex> lock(startMu_);
  if (stopping_) return false;
  start();
  return true;
}

bool CallLoop::RequestIfOpen(const std::function<void()>& request) {
  std::lock_guard<std::mutex> lock(startMu_);
  if (requestsEnded_ || stopping_) return false;
  request();
  return true;
}

void CallLoop::EndRequests() {
  std::lock_guard<std::mutex> lock(startMu_);
  requestsEnded_ = true;
}

void CallLoop::run() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
    if (tag == &wakeTag_) {
      runPosted();
      continue;
    }
    auto* op = static_cast<Op*>(tag);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ops_.erase(op);
    }
    op->done(ok);
    delete op;
  }
}

}  // namespace cloudsim
