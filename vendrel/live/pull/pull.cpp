#include "vendrel/live/pull/pull.h"

#include <csignal>
#include <thread>
#include <utility>

#include "common/uuid.h"
#include "robot-libs/log/log.h"
#include "vendrel/live/pull/keeper.h"
#include "vendrel/live/pull/streamer.h"

namespace pull {

// ---- FrameBytes ----

FrameBytes::FrameBytes(std::vector<uint8_t> bytes) : vec_(std::move(bytes)), data_(vec_.data()), size_(vec_.size()) {}

FrameBytes FrameBytes::Adopt(uint8_t* buf, size_t len, void (*release)(void*)) {
  FrameBytes b;
  b.adopted_ = buf;
  b.release_ = release;
  b.data_ = buf;
  b.size_ = buf ? len : 0;
  return b;
}

FrameBytes::FrameBytes(FrameBytes&& other) noexcept { *this = std::move(other); }

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  if (this == &other) return *this;
  reset();
  // A moved vector keeps its heap buffer, so data_ stays valid.
  vec_ = std::move(other.vec_);
  adopted_ = std::exchange(other.adopted_, nullptr);
  release_ = std::exchange(other.release_, nullptr);
  data_ = adopted_ ? adopted_ : vec_.data();
  size_ = std::exchange(other.size_, 0);
  other.data_ = nullptr;
  other.vec_.clear();
  return *this;
}

FrameBytes::~FrameBytes() { reset(); }

void FrameBytes::reset() {
  if (adopted_ && release_) release_(adopted_);
  adopted_ = nullptr;
  release_ = nullptr;
  vec_.clear();
  data_ = nullptr;
  size_ = 0;
}

// ---- liveStream ----

liveStream::liveStream(std::optional<utils::UUID> tok, std::string u, Intervals iv)
    : token(std::move(tok)),
      url(std::move(u)),
      checkInterval(iv.checkInterval),
      keepTime(iv.keepTime),
      watchInterval(iv.watchInterval) {}

bool liveStream::postFrame(liveData frame) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (replaced_.load(std::memory_order_acquire) || status_.load(std::memory_order_acquire) != pullStreaming) {
      return false;
    }
    if (dataChan_.size() < kDataCapacity) break;
    spaceCv_.wait(lk);
  }
  dataChan_.push_back(std::move(frame));
  itemCv_.notify_one();
  return true;
}

bool liveStream::postEnd() {
  std::lock_guard<std::mutex> lk(mu_);
  if (endChan_ >= kEndCapacity) return false;
  ++endChan_;
  itemCv_.notify_one();
  return true;
}

bool liveStream::waitIdleFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return idleCv_.wait_for(lk, d, [this] { return status_.load(std::memory_order_acquire) == pullIdle; });
}

size_t liveStream::pendingFrames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dataChan_.size();
}

size_t liveStream::pendingEnds() const {
  std::lock_guard<std::mutex> lk(mu_);
  return endChan_;
}

void liveStream::setStatus(int64_t status) {
  status_.store(status, std::memory_order_release);
  // Waiters test the status under mu_: taking it here means none can miss
  // this change between its test and its wait.
  std::lock_guard<std::mutex> lk(mu_);
  itemCv_.notify_all();
  spaceCv_.notify_all();
  idleCv_.notify_all();
}

void liveStream::markReplaced() {
  replaced_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lk(mu_);
  spaceCv_.notify_all();
}

// ---- the relay ----

// The relay lock and the current record. Never destroyed: detached stream
// tasks may still touch it while the process exits.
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
  common::Error pull(const std::string& token, const std::string& url, const Intervals& intervals,
                     std::shared_ptr<liveStream>& started) {
    std::lock_guard<std::mutex> lk(mu_);
    if (current_->pullStatus() != pullIdle) return common::Error::New("live is pulling");
    rlog::Infof("Pull info token is %s,url is %s", "********", MaskURL(url));
    common::Result<common::Uuid> id = common::Uuid::Parse(token);
    if (!id.ok()) return id.error();
    utils::UUID pb;
    pb.set_uuid(std::string(id->view()));
    auto rec = std::make_shared<liveStream>(std::move(pb), url, intervals);
    rec->setStatus(pullStarting);
    current_->markReplaced();
    current_ = rec;
    started = std::move(rec);
    return {};
  }

  // Status changes of the streamer go through the relay lock, so that
  // `pull` sees them in one step with its own test.
  void setStatus(liveStream& rec, int64_t status) {
    std::lock_guard<std::mutex> lk(mu_);
    rec.setStatus(status);
  }

 private:
  Relay() : current_(std::make_shared<liveStream>(std::nullopt, std::string(), Intervals{})) {}
  std::mutex mu_;
  std::shared_ptr<liveStream> current_;
};

void setRecordStatus(liveStream& rec, int64_t status) { Relay::get().setStatus(rec, status); }

std::shared_ptr<liveStream> currentLiveStream() { return Relay::get().current(); }

void InitRelay() {
  ignoreSigpipe();
  (void)Relay::get();
}

common::Error Pull(const std::string& token, const std::string& url, const Intervals& intervals) {
  if (common::Error err = CheckStreamURL(url)) return err;
  std::shared_ptr<liveStream> rec;
  if (common::Error err = Relay::get().pull(token, url, intervals, rec)) return err;
  launchStreamer(rec);
  launchWatcher(rec);
  return {};
}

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
