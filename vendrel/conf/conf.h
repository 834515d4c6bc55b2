// The service's configuration: the configuration file named on the command
// line and the endpoints file at its install path, loaded once into
// `globalConfig` by `SetConfig` during start-up and read-only afterwards
// (no lock: every reader starts after it was filled).
//
// YAML keys are the field names below, matched exactly (letter case
// included); unknown keys are ignored, absent keys leave zero values, and
// every known key must hold a value of its type, even keys nothing reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "robot-libs/configure/endpoint.h"
#include "robot-libs/log/leveled.h"

namespace conf {

// Printed as "ErrorCode: %d, ..." by start-up failures.
using ErrorCode = uint32_t;
inline constexpr ErrorCode ErrorCodeInitFailed = 101300006;   // cloud clients, ROS 2 arguments
inline constexpr ErrorCode ErrorCodeServeFailed = 101300007;  // TCP listen or serve

using configure::GrpcEndpoint;

// The `Server` section. Intervals are whole seconds.
struct ServerConfig {
  std::string RunMode;     // "debug" (any letter case) selects debug logging
  std::string ServerAddr;  // host:port of the plain TCP gRPC server
  std::string ProxyAddr;
  std::string OtaAddr;  // gRPC target of the update service
  int64_t MockAuth = 0;
  int64_t HeapSize = 0;
  int64_t SyncTaskInterval = 0;
  int64_t SyncTaskRecordInterval = 0;
  int64_t NeedSyncCloud = 0;
  double Width = 0;
  int64_t OTACronInterval = 0;
  int64_t NeedCallOTA = 0;
  int64_t SyncTaskMapDataInterval = 0;
  int64_t SelfCleanInterval = 0;
  int64_t CheckInterval = 0;  // longest accepted age of the viewer's last check
  int64_t KeepTime = 0;       // how far past now each check moves the token's expiry
  int64_t WatchInterval = 0;  // pause between two live-token checks
  std::string LiveTopic;      // ROS 2 topic of the camera frames
};

// The `Database` section; only shown in the configuration log line.
struct DatabaseConfig {
  std::string Type;
  std::string User;
  std::string Password;  // never logged in the clear
  std::string Host;
  std::string Name;
};

// The configuration file.
struct RunConfig {
  ServerConfig Server;
  DatabaseConfig Database;
};

struct ApiServer {
  GrpcEndpoint Addr;
};
struct GormServer {
  GrpcEndpoint Addr;
};
struct Tunnel {
  GrpcEndpoint Addr;
};

// The endpoints file.
struct EnvsConfig {
  conf::ApiServer ApiServer;    // robot API
  conf::GormServer GormServer;  // record-keeping API (live tokens)
  conf::Tunnel Tunnel;          // reverse tunnel endpoint
};

struct Config {
  conf::RunConfig RunConfig;
  conf::EnvsConfig EnvsConfig;
};

// The process's configuration, zero until `SetConfig` fills it.
extern Config globalConfig;

// The endpoints file, and the file used when the first does not exist.
inline constexpr const char* kEnvsConfigPath = "/opt/kelvanor/envs_config/domain-name.yaml";
inline constexpr const char* kDefaultEnvsConfigPath = "/opt/ros/humble/share/vendrel/conf/envs-config.yaml";

// Loads the configuration file at `path`, then the endpoints file, into
// `globalConfig` and logs the result (password masked). Every failure logs
// at fatal level and ends the process with status 1.
void SetConfig(const std::string& path);

// Sets the process logger's level from `globalConfig`'s RunMode.
void SetLogLevel();

// Debug when `runMode` is "debug" in any letter case, else info.
rlog::Level LevelFromRunMode(std::string_view runMode);

// Parse YAML text into the record, with the key rules above. On error the
// record may be partly filled.
common::Error LoadRunConfig(std::string_view yaml, RunConfig& out);
common::Error LoadEnvsConfig(std::string_view yaml, EnvsConfig& out);

// The whole configuration on one line, fields in declaration order, texts
// quoted, a non-empty password shown as "******".
std::string ConfigText(const Config& config);

}  // namespace conf
