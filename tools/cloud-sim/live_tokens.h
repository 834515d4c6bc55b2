// The cloud's live-token records, kept in memory: the stand-in's
// `OperateLiveTokenServer` plus the control operations that tests and the
// demo use to play the viewer's side (create a token, set its status and last
// check, read back the expiry the robot wrote, hold reads, count calls).
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/operate_live_token.grpc.pb.h"

namespace cloudsim {

using manage_task_map::LiveToken;

class LiveTokenService final : public manage_task_map::OperateLiveTokenServer::Service {
 public:
  // --- control ---

  // A new token with a random id; `lastCheck` in Unix seconds, absent for
  // none. Returns the id in canonical text.
  std::string Create(int status, std::optional<int64_t> lastCheck);
  // False when there is no such token (`id` in canonical text).
  bool SetStatus(const std::string& id, int status);
  bool SetLastCheck(const std::string& id, std::optional<int64_t> lastCheck);
  std::optional<LiveToken> Get(const std::string& id) const;

  // While held, ReadLiveToken answers nothing until released or the call
  // ends (its deadline or cancellation).
  void HoldReads(bool hold);

  int64_t Reads() const;
  int64_t Updates() const;
  // Waits until at least `n` updates were served; false after `timeout`.
  bool WaitForUpdates(int64_t n, std::chrono::milliseconds timeout) const;

  // --- OperateLiveTokenServer (List is not offered) ---
  grpc::Status CreateLiveToken(grpc::ServerContext*, const manage_task_map::CreateLiveTokenReq* req,
                               manage_task_map::CreateLiveTokenResp* resp) override;
  grpc::Status ReadLiveToken(grpc::ServerContext* ctx, const manage_task_map::ReadLiveTokenReq* req,
                             manage_task_map::ReadLiveTokenResp* resp) override;
  grpc::Status UpdateLiveToken(grpc::ServerContext*, const manage_task_map::UpdateLiveTokenReq* req,
                               manage_task_map::UpdateLiveTokenResp* resp) override;
  grpc::Status DeleteLiveToken(grpc::ServerContext*, const manage_task_map::DeleteLiveTokenReq* req,
                               google::protobuf::Empty*) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, LiveToken> tokens_;  // by the 16 id bytes
  bool holdReads_ = false;
  int64_t reads_ = 0;
  int64_t updates_ = 0;
};

}  // namespace cloudsim
