// One thread that drives the asynchronous gRPC calls of a server's completion
// queue: it starts their operations and runs their completions, so that
// gRPC's per-call objects are only ever touched by this thread. Other threads
// hand it work with `Post`.
//
// Life: made while the server is built (it adds its queue to the builder),
// `Start` once the server runs, `EndRequests` before the server shuts down,
// `Stop` once it has shut down. Share it (`std::shared_ptr`) with whatever
// may still post after the server is gone: posting to a stopped loop does
// nothing. `Post` is thread-safe; `Tag` and `stopping` belong to the loop
// thread.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/server_builder.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace cloudsim {

class CallLoop {
 public:
  explicit CallLoop(grpc::ServerBuilder& builder);
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  void Start();
  // Runs `work` on the loop thread, later; dropped once the loop is stopping.
  void Post(std::function<void()> work);
  // Runs `start`, which starts operations on the queue, at once on the
  // calling thread unless the queue is shutting down; false then. Posting
  // costs the loop a wake-up, so that operations which may be started from
  // any thread (the queue's own are) go this way.
  bool StartIfLive(const std::function<void()>& start);
  // Runs `request`, which asks the server for its next call, at once on the
  // calling thread unless the requests have ended; false then.
  bool RequestIfOpen(const std::function<void()>& request);
  // No call is requested from now on. gRPC allows no request once the
  // server's Shutdown has begun, and one that overlaps the Shutdown may never
  // be answered: the queue would then never drain.
  void EndRequests();
  // Runs what was posted, shuts the queue down, runs the completions still
  // due (with ok false) and ends the thread.
  void Stop();

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }
  // A tag for one operation: its completion runs `done(ok)` on the loop thread.
  void* Tag(std::function<void(bool ok)> done);
  // True once the queue is shut down: no operation may be started any more.
  bool stopping() const { return stopping_; }

 private:
  struct Op {
    std::function<void(bool)> done;
  };
  void run();
  void wakeLocked();
  void runPosted();

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::thread thread_;
  std::mutex startMu_;          // held while operations start and while the queue shuts down
  bool stopping_ = false;       // written under startMu_ by the loop thread
  bool requestsEnded_ = false;  // under startMu_

  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::unique_ptr<grpc::Alarm> wake_;  // set while a wake-up is due
  bool stopRequested_ = false;
  std::set<Op*> ops_;  // started and not completed
  char wakeTag_ = 0;   // its address tags the wake-up
};

}  // namespace cloudsim
