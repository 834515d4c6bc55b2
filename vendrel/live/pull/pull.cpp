#include "vendrel/live/pull/pull.h"

#include <mutex>
#include <utility>

#include "robot-libs/log/log.h"
#include "robot-libs/protobuf/uuid.h"
#include "vendrel/live/pull/encoder.h"
#include "vendrel/live/pull/keeper.h"
#include "vendrel/live/pull/seams.h"
#include "vendrel/live/pull/streamer.h"

namespace pull {

// The relay lock, the current record and the options of later streamers.
// Never destroyed: detached stream tasks may still touch it while the
// process exits.
class Relay {
 public:
  static Relay& get() {
    static Relay* relay = new Relay();
    return *relay;
  }

  std::shared_ptr<liveStream> current() {
    std::lock_guard<std::mutex> lk(mu_);
    return current_;
  }

  // Test-and-set of the status together with the replacement of the record.
  // On success `started` is the new record and `options` the options of its
  // streamer.
  common::Error pull(const common::Uuid& token, const std::string& url, const Intervals& intervals,
                     std::shared_ptr<liveStream>& started, StreamerOptions& options) {
    std::lock_guard<std::mutex> lk(mu_);
    if (current_->pullStatus() != pullIdle) return common::Error::New("live is pulling");
    rlog::Infof("Pull info token is %s,url is %s", "********", MaskURL(url));
    auto rec = std::make_shared<liveStream>(rpb::FromUUID(token), url, intervals);
    rec->setStatus(pullStarting);
    current_->markReplaced();
    current_ = rec;
    started = std::move(rec);
    options = options_;
    return {};
  }

  // Status changes of the streamer go through the relay lock, so that
  // `pull` sees them in one step with its own test.
  void setStatus(liveStream& rec, int64_t status) {
    std::lock_guard<std::mutex> lk(mu_);
    rec.setStatus(status);
  }

  void setOptions(StreamerOptions options) {
    std::lock_guard<std::mutex> lk(mu_);
    options_ = std::move(options);
  }
  StreamerOptions options() {
    std::lock_guard<std::mutex> lk(mu_);
    return options_;
  }

 private:
  Relay() : current_(std::make_shared<liveStream>(std::nullopt, std::string(), Intervals{})) {}
  std::mutex mu_;
  std::shared_ptr<liveStream> current_;
  StreamerOptions options_;
};

std::shared_ptr<liveStream> currentLiveStream() { return Relay::get().current(); }

void InitRelay() {
  ignoreSigpipe();
  (void)Relay::get();
}

common::Error Pull(const common::Uuid& token, const std::string& url, const Intervals& intervals) {
  if (common::Error err = CheckStreamURL(url)) return err;
  std::shared_ptr<liveStream> rec;
  StreamerOptions options;
  if (common::Error err = Relay::get().pull(token, url, intervals, rec, options)) return err;
  launchStreamer(rec, std::move(options), [](liveStream& r, int64_t status) { Relay::get().setStatus(r, status); });
  launchWatcher(rec);
  return {};
}

void StopRelay(std::chrono::milliseconds drain, std::chrono::milliseconds grace) {
  (void)Relay::get().current()->postEnd();  // dropped only when an end is pending anyway
  encoderTurn().close(drain, grace);
}

namespace testing {
void SetStreamerOptions(StreamerOptions options) { Relay::get().setOptions(std::move(options)); }
StreamerOptions CurrentStreamerOptions() { return Relay::get().options(); }
int RunningStreamers() { return runningStreamers(); }
int WaitingStreamers() { return static_cast<int>(encoderTurn().waiting()); }
}  // namespace testing

}  // namespace pull
