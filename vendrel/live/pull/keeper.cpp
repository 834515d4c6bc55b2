#include "vendrel/live/pull/keeper.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "robot-libs/log/log.h"
#include "vendrel/grpc_client/grpc_client.h"

namespace pull {
namespace {

constexpr auto kKeepDeadline = std::chrono::seconds(10);
// Longest single pause of the watcher; keeps huge configured intervals from
// overflowing the clock arithmetic (about 31 years).
constexpr int64_t kMaxPauseSeconds = 1'000'000'000;

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

std::string statusName(int status) {
  if (manage_task_map::LiveTokenStatus_IsValid(status)) {
    return manage_task_map::LiveTokenStatus_Name(static_cast<manage_task_map::LiveTokenStatus>(status));
  }
  return std::to_string(status);
}

}  // namespace

common::Error keep(const liveStream& rec) {
  if (!rec.token) return common::Error::New("live token is nil");
  auto& client = grpc_client::liveTokenClient;
  // One deadline for the read and the update together.
  const auto deadline = std::chrono::system_clock::now() + kKeepDeadline;

  manage_task_map::ReadLiveTokenReq readReq;
  *readReq.mutable_id() = *rec.token;
  manage_task_map::ReadLiveTokenResp readResp;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    grpc::Status st = client->ReadLiveToken(&ctx, readReq, &readResp);
    if (!st.ok()) return common::Errorf("read live token fail,err is %s", grpc_client::RpcErrorText(st));
  }

  // An absent result reads as a token in status 0 without a last check.
  manage_task_map::LiveToken token = readResp.result();
  if (token.status() != manage_task_map::LiveTokenStatusPlaying) {
    return common::Errorf("live token status is %s", statusName(token.status()));
  }

  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
  if (rec.checkInterval < saturatingSub(nowSeconds, token.last_check().seconds())) {
    return common::Error::New("client is offline");
  }

  const int32_t nanos = static_cast<int32_t>(
      (std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch) - std::chrono::seconds(nowSeconds)).count());
  token.mutable_expired_at()->set_seconds(saturatingAdd(nowSeconds, rec.keepTime));
  token.mutable_expired_at()->set_nanos(nanos);

  // Written back whole, as read, with only the expiry moved; no field mask.
  manage_task_map::UpdateLiveTokenReq updateReq;
  *updateReq.mutable_payload() = std::move(token);
  manage_task_map::UpdateLiveTokenResp updateResp;
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  grpc::Status st = client->UpdateLiveToken(&ctx, updateReq, &updateResp);
  if (!st.ok()) return common::Errorf("update live token fail,err is %s", grpc_client::RpcErrorText(st));
  return {};
}

void watch(std::shared_ptr<liveStream> rec) {
  if (grpc_client::liveTokenClient == nullptr) return;
  while (rec->pullStatus() != pullIdle) {
    rlog::Infof("watch live token,sub times is %d", rec->times());
    if (common::Error err = keep(*rec)) {
      rec->postEnd();
      rlog::Errorf("keep live token fail,err is %s", err);
      return;
    }
    // The pause ends early when the stream does, so the watcher never
    // outlives its stream by a whole interval.
    if (rec->watchInterval > 0) {
      rec->waitIdleFor(std::chrono::seconds(std::min(rec->watchInterval, kMaxPauseSeconds)));
    }
  }
  rlog::Infof("live is closed");
}

void launchWatcher(std::shared_ptr<liveStream> rec) { std::thread(watch, std::move(rec)).detach(); }

}  // namespace pull
