// The service's clients of the cloud, made once by the cloud clients' step
// of the start-up and kept for the life of the process.
//
// Three connections: the robot API (TLS from the CA bundle, always; 50 MiB
// receive limit), the update service (plain) and the record-keeping API (TLS
// when its endpoint says IsSecure; one connection for its eleven clients).
// Only `liveTokenClient` is ever called; the others exist so the cloud sees
// the robot connected. Each handle is written once by its set-up function
// before any task that reads it starts, so no lock guards them; the clients
// are safe for concurrent calls.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "cloud/operate_clients.grpc.pb.h"
#include "cloud/operate_live_token.grpc.pb.h"
#include "cloud/robot_api_server.grpc.pb.h"
#include "cloud/robot_ota_server.grpc.pb.h"
#include "common/error.h"
#include "robot-libs/configure/connection.h"

namespace grpc_client {

// Robot API connection and its client. Fails when the CA bundle cannot be
// loaded ("net.crt err: %v" is logged) or the target is refused at once
// ("net.Connect err: %v"); an unreachable server is no failure.
common::Error SetupRobotApi();
// Update service connection and its client; logs nothing itself.
common::Error SetupOta();
// Record-keeping API: waits, without a time limit, until the connection is
// ready, then makes the eleven clients on it. "net.Connect err: %v" on a
// failure.
common::Error SetupOperateTaskMap();

// A failed call's status as text, code and description both shown:
// "rpc error: code = Unavailable desc = failed to connect to all addresses".
std::string RpcErrorText(const grpc::Status& status);

// The connections, kept open for good.
inline configure::Connection robotApiConn;
inline configure::Connection otaConn;
inline configure::Connection operateTaskMapConn;

// robot API
inline std::unique_ptr<robot_api_server::RobotApiServer::StubInterface> robotApiClient;
// update service
inline std::unique_ptr<robot_ota_server::RobotOtaServer::StubInterface> otaClient;
// record-keeping API, in the order they are made
inline std::unique_ptr<manage_task_map::OperateTaskScheduleServer::StubInterface> taskScheduleClient;
inline std::unique_ptr<manage_task_map::OperateTaskServer::StubInterface> taskClient;
inline std::unique_ptr<manage_task_map::OperateSubTaskServer::StubInterface> subTaskClient;
inline std::unique_ptr<manage_task_map::OperateMapServer::StubInterface> mapClient;
inline std::unique_ptr<manage_task_map::OperateZoneServer::StubInterface> zoneClient;
inline std::unique_ptr<manage_task_map::OperatePoiServer::StubInterface> poiClient;
inline std::unique_ptr<manage_task_map::OperateSegServer::StubInterface> segClient;
inline std::unique_ptr<manage_task_map::OperateEditLayoutServer::StubInterface> editLayoutClient;
inline std::unique_ptr<manage_task_map::OperateTaskReportServer::StubInterface> taskReportClient;
inline std::unique_ptr<manage_task_map::OperateRobotLocationServer::StubInterface> robotLocationClient;
inline std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> liveTokenClient;

}  // namespace grpc_client
