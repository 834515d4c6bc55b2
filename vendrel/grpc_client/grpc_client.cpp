/*
 * Creates the three cloud connections and their client stubs from the endpoints in `globalConfig`,
 * so `SetConfig` must run first. Each set-up function stores its connection and stubs in the
 * header's globals. On failure it returns the error, and all but the update service's set-up also
 * log it.
 */
#include "vendrel/grpc_client/grpc_client.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <iterator>

#include "robot-libs/configure/credentials.h"
#include "robot-libs/log/log.h"
#include "vendrel/conf/conf.h"

namespace grpc_client {
namespace {

// Set only on the robot API channel here.
constexpr int kRobotApiMaxReceive = 52428800;  // 50 MiB

// Indexed by the numeric gRPC status code, so the order must follow code values 0 through 16.
constexpr const char* kCodeNames[] = {
    "OK",           "Canceled",   "Unknown",   "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange",   "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated",
};

}  // namespace

std::string RpcErrorText(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  // A code outside the table prints as its number, e.g. 42 gives "Code(42)".
  std::string name = code >= 0 && code < static_cast<int>(std::size(kCodeNames)) ? kCodeNames[code]
                                                                                 : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

common::Error SetupRobotApi() {
  // The robot API is always TLS; its IsSecure is not consulted.
  auto creds = configure::NewClientTLSFromFile(configure::CaBundlePath());
  if (!creds) {
    rlog::Errorf("net.crt err: %v", creds.error());
    return creds.error();
  }
  grpc::ChannelArguments args;
  configure::AddKeepalive(args);
  args.SetMaxReceiveMessageSize(kRobotApiMaxReceive);
  auto conn = configure::Dial(conf::globalConfig.EnvsConfig.ApiServer.Addr.Url, *creds, args, /*block=*/false);
  if (!conn) {
    rlog::Errorf("net.Connect err: %v", conn.error());
    return conn.error();
  }
  // The connection is stored in its global next to the stub made from it.
  robotApiConn = *conn;
  robotApiClient = robot_api_server::RobotApiServer::NewStub(robotApiConn);
  return {};
}

common::Error SetupOta() {
  grpc::ChannelArguments args;
  configure::AddKeepalive(args);
  // Plain credentials. This address comes from the configuration file, not the endpoints file.
  auto conn = configure::Dial(conf::globalConfig.RunConfig.Server.OtaAddr, grpc::InsecureChannelCredentials(), args,
                              /*block=*/false);
  if (!conn) return conn.error();
  otaConn = *conn;
  otaClient = robot_ota_server::RobotOtaServer::NewStub(otaConn);
  return {};
}

common::Error SetupOperateTaskMap() {
  const configure::GrpcEndpoint& addr = conf::globalConfig.EnvsConfig.GormServer.Addr;
  auto conn = configure::GetGrpcConnectionWithKeepalive(configure::GrpcEndpoint{addr.Url, addr.IsSecure});
  if (!conn) {
    rlog::Errorf("net.Connect err: %v", conn.error());
    return conn.error();
  }
  // All eleven stubs below share this one connection, so replacing it means remaking each of them.
  operateTaskMapConn = *conn;
  taskScheduleClient = manage_task_map::OperateTaskScheduleServer::NewStub(operateTaskMapConn);
  taskClient = manage_task_map::OperateTaskServer::NewStub(operateTaskMapConn);
  subTaskClient = manage_task_map::OperateSubTaskServer::NewStub(operateTaskMapConn);
  mapClient = manage_task_map::OperateMapServer::NewStub(operateTaskMapConn);
  zoneClient = manage_task_map::OperateZoneServer::NewStub(operateTaskMapConn);
  poiClient = manage_task_map::OperatePoiServer::NewStub(operateTaskMapConn);
  segClient = manage_task_map::OperateSegServer::NewStub(operateTaskMapConn);
  editLayoutClient = manage_task_map::OperateEditLayoutServer::NewStub(operateTaskMapConn);
  taskReportClient = manage_task_map::OperateTaskReportServer::NewStub(operateTaskMapConn);
  robotLocationClient = manage_task_map::OperateRobotLocationServer::NewStub(operateTaskMapConn);
  liveTokenClient = manage_task_map::OperateLiveTokenServer::NewStub(operateTaskMapConn);
  return {};
}

}  // namespace grpc_client
