/*
 * Keeps live tokens in a map keyed by their 16 raw id bytes, under one mutex. The control methods
 * take ids in canonical text and convert them; the gRPC handlers use the raw bytes from the
 * requests. The read and update counters and the hold flag share that mutex, and a condition
 * variable wakes waiters when a count or the hold changes.
 */
#include "tools/cloud-sim/live_tokens.h"

#include <google/protobuf/util/field_mask_util.h>

#include <chrono>
#include <random>

#include "common/uuid.h"

namespace cloudsim {
namespace {

// Draws random id bytes from one shared generator; the mutex serialises callers, since the engine
// is not thread-safe.
std::string randomId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  common::Uuid::Bytes b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // Sets the variant bits, which completes the layout of a random UUID.
  b[8] = (b[8] & 0x3f) | 0x80;
  return std::string(common::Uuid(b).view());
}

// The id bytes of a canonical text, or empty when it is not one.
std::string key(const std::string& id) {
  // An unparsable id gives an empty key. No stored token has that key, because every key is 16
  // bytes, so lookups report the id as missing.
  auto u = common::Uuid::Parse(id);
  return u.ok() ? std::string(u->view()) : std::string();
}

std::string text(const std::string& bytes) {
  auto u = common::Uuid::FromBytes(bytes);
  return u.ok() ? u->String() : std::string();
}

}  // namespace

// The map holds the raw id bytes; the caller gets the same id back as canonical text for later
// control calls.
std::string LiveTokenService::Create(int status, std::optional<int64_t> lastCheck) {
  LiveToken t;
  std::string id = randomId();
  t.mutable_id()->set_uuid(id);
  t.set_status(static_cast<manage_task_map::LiveTokenStatus>(status));
  if (lastCheck) t.mutable_last_check()->set_seconds(*lastCheck);
  std::lock_guard<std::mutex> lk(mu_);
  tokens_[id] = std::move(t);
  return text(id);
}

bool LiveTokenService::SetStatus(const std::string& id, int status) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tokens_.find(key(id));
  if (it == tokens_.end()) return false;
  it->second.set_status(static_cast<manage_task_map::LiveTokenStatus>(status));
  return true;
}

bool LiveTokenService::SetLastCheck(const std::string& id, std::optional<int64_t> lastCheck) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tokens_.find(key(id));
  if (it == tokens_.end()) return false;
  if (lastCheck) {
    it->second.mutable_last_check()->set_seconds(*lastCheck);
    // Nanos are zeroed so that a value left by an earlier update does not survive beside the new
    // seconds.
    it->second.mutable_last_check()->set_nanos(0);
  } else {
    it->second.clear_last_check();
  }
  return true;
}

std::optional<LiveToken> LiveTokenService::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tokens_.find(key(id));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void LiveTokenService::HoldReads(bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  holdReads_ = hold;
  cv_.notify_all();
}

int64_t LiveTokenService::Reads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reads_;
}

int64_t LiveTokenService::Updates() const {
  std::lock_guard<std::mutex> lk(mu_);
  return updates_;
}

bool LiveTokenService::WaitForUpdates(int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return updates_ >= n; });
}

grpc::Status LiveTokenService::CreateLiveToken(grpc::ServerContext*, const manage_task_map::CreateLiveTokenReq* req,
                                               manage_task_map::CreateLiveTokenResp* resp) {
  LiveToken t = req->payload();
  // An empty id gets a random one; any length other than 16 bytes is rejected before the lock is
  // taken.
  if (t.id().uuid().empty()) t.mutable_id()->set_uuid(randomId());
  if (t.id().uuid().size() != 16) return {grpc::StatusCode::INVALID_ARGUMENT, "id must be 16 bytes"};
  std::lock_guard<std::mutex> lk(mu_);
  if (tokens_.count(t.id().uuid()) != 0) return {grpc::StatusCode::ALREADY_EXISTS, "live token exists"};
  tokens_[t.id().uuid()] = t;
  *resp->mutable_result() = std::move(t);
  return grpc::Status::OK;
}

grpc::Status LiveTokenService::ReadLiveToken(grpc::ServerContext* ctx, const manage_task_map::ReadLiveTokenReq* req,
                                             manage_task_map::ReadLiveTokenResp* resp) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts the read and wakes waiters before any hold, so a held read already shows in Reads.
  ++reads_;
  cv_.notify_all();
  // A held read stays unanswered; poll the call's end so a caller that gave
  // up does not keep a server thread forever.
  while (holdReads_) {
    if (ctx->IsCancelled()) return {grpc::StatusCode::CANCELLED, "read abandoned"};
    // wait_for releases the mutex while it sleeps, which lets HoldReads and other calls proceed;
    // the 50 ms timeout bounds how late a cancellation is noticed.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  auto it = tokens_.find(req->id().uuid());
  if (it == tokens_.end()) return {grpc::StatusCode::NOT_FOUND, "live token not found"};
  *resp->mutable_result() = it->second;
  return grpc::Status::OK;
}

grpc::Status LiveTokenService::UpdateLiveToken(grpc::ServerContext*, const manage_task_map::UpdateLiveTokenReq* req,
                                               manage_task_map::UpdateLiveTokenResp* resp) {
  std::lock_guard<std::mutex> lk(mu_);
  // The update is counted before the lookup, so an update of an unknown token still counts and
  // still wakes WaitForUpdates.
  ++updates_;
  cv_.notify_all();
  auto it = tokens_.find(req->payload().id().uuid());
  if (it == tokens_.end()) return {grpc::StatusCode::NOT_FOUND, "live token not found"};
  // With a mask, only the masked paths are merged from the payload into the stored token; without
  // one, the payload replaces the token whole.
  if (req->has_gerogeri_gegege()) {
    google::protobuf::util::FieldMaskUtil::MergeMessageTo(req->payload(), req->gerogeri_gegege(), {}, &it->second);
  } else {
    it->second = req->payload();
  }
  *resp->mutable_result() = it->second;
  return grpc::Status::OK;
}

grpc::Status LiveTokenService::DeleteLiveToken(grpc::ServerContext*, const manage_task_map::DeleteLiveTokenReq* req,
                                               google::protobuf::Empty*) {
  std::lock_guard<std::mutex> lk(mu_);
  if (tokens_.erase(req->id().uuid()) == 0) return {grpc::StatusCode::NOT_FOUND, "live token not found"};
  return grpc::Status::OK;
}

}  // namespace cloudsim
