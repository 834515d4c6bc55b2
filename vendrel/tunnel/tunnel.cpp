/*
 * Runs the robot's reverse tunnel to the cloud. It dials the configured endpoint over TLS with
 * keepalive and builds a reverse tunnel server on that connection. It registers the relay service
 * and reflection on it, tags the outgoing context with the hardware UUID, a services JSON and the
 * board type, and serves until the tunnel ends. TunnelLoop repeats this forever, sleeping between
 * attempts for as long as the backoff decides.
 */
#include "vendrel/tunnel/tunnel.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <thread>

#include "cloud/device_info.pb.h"
#include "common/metadata.h"
#include "hardware_info/hardware_info.h"
#include "reverse-tunnel/reflection/reflection.h"
#include "reverse-tunnel/reverse_server.h"
#include "robot-libs/configure/connection.h"
#include "robot-libs/configure/credentials.h"
#include "robot-libs/log/log.h"
#include "vendrel/tunnel/backoff.h"

namespace entry {
namespace {

constexpr std::chrono::seconds kKeepaliveTime{10};
constexpr std::chrono::seconds kKeepaliveTimeout{5};

// The `services` announcement: a name-to-text map that nothing fills, as
// JSON ("{}").
common::Result<std::string> servicesJson() {
  try {
    return nlohmann::json(std::map<std::string, std::string>{}).dump();
  } catch (const nlohmann::json::exception& e) {
    return common::Error::New(e.what());
  }
}

}  // namespace

common::Error TunnelServer(const conf::Config& config, std::shared_ptr<server::VendrelServer> impl,
                           std::chrono::steady_clock::duration* served, const common::ContextPtr& parent) {
  // Cleared first so that every early return below reports zero time served.
  if (served != nullptr) *served = {};
  auto creds = configure::NewClientTLSFromFile(configure::CaBundlePath());
  if (!creds) return creds.error();
  const std::string& target = config.EnvsConfig.Tunnel.Addr.Url;
  grpc::ChannelArguments args;
  configure::AddKeepalive(args, kKeepaliveTime, kKeepaliveTimeout);
  // Ours is the only reference to the connection besides the tunnel
  // server's stub, both dropped on return: that closes it.
  auto conn = configure::Dial(target, *creds, args, /*block=*/true, parent);
  if (!conn) return conn.error();
  rlog::Println(target, "Connected");

  std::shared_ptr<tunnel::TunnelServiceClient> stub = tunnel::NewTunnelServiceClient(*conn);
  auto tunnelServer = tunnel::NewReverseTunnelServer(std::move(stub));
  server::RegisterVendrelServer(*tunnelServer, std::move(impl));
  auto services = servicesJson();
  if (!services) return services.error();
  tunnel::reflection::Register(tunnelServer);

  // A missing hardware UUID ends the attempt before serving, because it is the robot's announced
  // hostname.
  common::Result<common::Uuid> hwUuid = hardware_info::NewHardwareInfo()->GetHwUuid();
  if (!hwUuid) return hwUuid.error();
  common::ContextPtr ctx = common::NewOutgoingContext(
      parent, {
                  {"hostname", {hwUuid->String()}},
                  {"services", {*services}},
                  {"boardtype", {device_info::HardwareBoardType_Name(device_info::BOARD_AI)}},
              });

  rlog::Println("Serving");
  // The clock starts after the dial and registration, so `served` counts only time inside Serve.
  const auto start = std::chrono::steady_clock::now();
  auto [opened, err] = tunnelServer->Serve(ctx);
  (void)opened;  // how the tunnel ended is all the loop needs
  if (served != nullptr) *served = std::chrono::steady_clock::now() - start;
  return err;
}

void TunnelLoop(const conf::Config& config, std::shared_ptr<server::VendrelServer> impl) {
  Backoff backoff;
  for (;;) {
    // Reset each pass; an attempt that fails before Serve leaves it at zero, which the backoff
    // sees as a short run.
    std::chrono::steady_clock::duration served{};
    common::Error err = TunnelServer(config, impl, &served);
    if (err) rlog::Errorln("TunnelServer error: ", err);
    // The backoff weighs both how long the tunnel lasted and whether it failed before choosing the
    // pause.
    std::this_thread::sleep_for(backoff.Next(served, static_cast<bool>(err)));
  }
}

}  // namespace entry
