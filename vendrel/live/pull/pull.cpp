#include "vendrel/live/pull/pull.h"

#include <mutex>
#include <utility>

#include "robot-libs/log/log.h"
#include "robot-libs/protobuf/uuid.h"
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

namespace testing {
void SetStreamerOptions(StreamerOptions options) { Relay::get().setOptions(std::move(options)); }
StreamerOptions CurrentStreamerOptions() { return Relay::get().options(); }
int RunningStreamers() { return runningStreamers(); }
}  // namespace testing

// ---- URLs ----

namespace {
// Schemes of the encoder's RTMP-family protocols. Anything else could make
// it read or write a local file, a pipe or another protocol.
constexpr std::string_view kSchemes[] = {"rtmp", "rtmps", "rtmpt", "rtmpe", "rtmpte", "rtmpts"};

struct UrlParts {
  std::string_view scheme;
  std::string_view host;  // host[:port], without user information
};

// Splits "scheme://[userinfo@]host[:port][/rest]"; false when there is no
// "://".
bool splitURL(std::string_view url, UrlParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  out.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  out.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return true;
}
}  // namespace

common::Error CheckStreamURL(std::string_view url) {
  constexpr std::string_view kWant = "stream url must be rtmp, rtmps, rtmpt, rtmpe, rtmpte or rtmpts with a host";
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return common::Error::WithCode(3, "invalid stream url: control character in url");
  }
  UrlParts parts;
  bool known = false;
  if (splitURL(url, parts)) {
    for (std::string_view s : kSchemes) known = known || parts.scheme == s;
  }
  if (!known) return common::Error::WithCode(3, common::Sprintf("invalid stream url: %s", kWant));
  std::string_view host = parts.host;
  // "[::1]:1935", "host:1935" or "host": the name part must not be empty.
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    name = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  if (name.empty()) return common::Error::WithCode(3, common::Sprintf("invalid stream url: %s", kWant));
  return {};
}

std::string MaskURL(std::string_view url) {
  UrlParts parts;
  if (!splitURL(url, parts)) return "********";
  return common::Sprintf("%s://%s/********", parts.scheme, parts.host);
}

}  // namespace pull
