// The encoder child process of a stream, and the rule that only one lives at
// a time.
//
// `Encoder` runs one child with its standard input and standard error on
// pipes that the caller made, reaps it on a task of its own and ends it in
// bounded time (`finish`). A signal reaches the child only until it has been
// reaped, never a later process that reuses its id. Shared: the reaper task
// keeps it alive until the child has been reaped. Thread-safe.
//
// `EncoderTurn` (one per process, `encoderTurn()`) lets a stream's encoder
// start only once the previous stream's encoder has exited, so that two never
// publish at once. A streamer takes the turn before it starts its child and
// gives it back once the child has been reaped. `close` serves the process's
// stop: no encoder starts after it, and the live one is ended within the
// bounds it is given. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vendrel/live/pull/live_stream.h"

namespace pull {

class Encoder {
 public:
  using Clock = std::chrono::steady_clock;
  // Called before `finish` sends `sig`, with how long it waited for the
  // child before that.
  using Escalation = std::function<void(int sig, std::chrono::milliseconds waited)>;

  // Starts `program` with `args` (args[0] is the name it runs under):
  // standard input from `stdinFd`, standard output on /dev/null, standard
  // error into `stderrFd`, default signal dispositions and an empty signal
  // mask. `onExit` runs on the reaper task once the child has been reaped.
  // Null when the child cannot be started, with the reason (an errno value)
  // in `error`.
  static std::shared_ptr<Encoder> Start(const std::string& program, const std::vector<std::string>& args,
                                        int stdinFd, int stderrFd, std::function<void()> onExit, int& error);

  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The wait status once the child has been reaped; nothing when `deadline`
  // passes first.
  std::optional<int> waitUntil(Clock::time_point deadline);
  // Blocks until the child has been reaped; its wait status.
  int wait();
  // Sends `sig` unless the child has been reaped already.
  void signal(int sig);

  // Ends a child whose input has been closed: it gets `drain` to exit by
  // itself, then SIGTERM and `grace`, then SIGKILL and `grace` again.
  // `escalating` (may be empty) is called before each signal. The wait
  // status; nothing when the child outlived all of that (it has been sent
  // SIGKILL: `wait` for it).
  std::optional<int> finish(std::chrono::milliseconds drain, std::chrono::milliseconds grace,
                            const Escalation& escalating);

 private:
  Encoder(pid_t pid, std::function<void()> onExit) : pid_(pid), onExit_(std::move(onExit)) {}
  void reap();

  const pid_t pid_;
  std::function<void()> onExit_;  // used by the reaper task only
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  int status_ = 0;
};

class EncoderTurn {
 public:
  enum class Start {
    Go,      // the turn is the caller's: start the encoder
    Ended,   // an end request came first (taken off the record's end queue)
    Closed,  // the process is stopping: no encoder starts any more
  };

  // Waits until no other stream holds the turn, then takes it.
  Start acquire(const std::shared_ptr<liveStream>& rec);
  // Names the child of the turn's holder, for `close`. False when the
  // process is stopping: the caller then ends its child at once.
  bool attach(std::shared_ptr<Encoder> encoder);
  // Gives the turn back, once the holder's child has been reaped or was
  // never started.
  void release();

  // For the process's stop: no encoder starts from now on, and the live one
  // (whose stream the caller has ended) is ended as `Encoder::finish` ends
  // it. Returns once it has been reaped or the bounds have passed.
  void close(std::chrono::milliseconds drain, std::chrono::milliseconds grace);

  // Streamers waiting in `acquire`.
  size_t waiting();

 private:
  bool tryTake(Start& outcome);
  std::vector<std::shared_ptr<liveStream>> waiters();

  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool closed_ = false;
  std::shared_ptr<Encoder> encoder_;
  std::vector<std::shared_ptr<liveStream>> waiters_;  // records whose streamer waits in `acquire`
};

EncoderTurn& encoderTurn();

}  // namespace pull
