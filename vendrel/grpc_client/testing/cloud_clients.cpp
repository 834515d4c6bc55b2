/*
 * Implements the fixture with a heap-held `Saved` record that mirrors every process-wide
 * configuration and client handle, and swaps it with the process once at construction and again at
 * destruction. A swap undoes itself, so the second swap puts back exactly what the first took out.
 * Whatever a test installed in the meantime ends up in `Saved` and is destroyed with it.
 */
#include "vendrel/grpc_client/testing/cloud_clients.h"

#include <utility>

#include "vendrel/conf/conf.h"
#include "vendrel/grpc_client/grpc_client.h"

namespace grpc_client::testing {

// Every handle of grpc_client.h, moved out while the fixture lives.
struct ScopedCloudClients::Saved {
  conf::Config config;
  configure::Connection robotApiConn, otaConn, operateTaskMapConn;
  decltype(robotApiClient) robotApi;
  decltype(otaClient) ota;
  decltype(taskScheduleClient) taskSchedule;
  decltype(taskClient) task;
  decltype(subTaskClient) subTask;
  decltype(mapClient) map;
  decltype(zoneClient) zone;
  decltype(poiClient) poi;
  decltype(segClient) seg;
  decltype(editLayoutClient) editLayout;
  decltype(taskReportClient) taskReport;
  decltype(robotLocationClient) robotLocation;
  decltype(liveTokenClient) liveToken;

  // Swaps every handle with the process's.
  void swapWithProcess() {
    std::swap(config, conf::globalConfig);
    std::swap(robotApiConn, grpc_client::robotApiConn);
    std::swap(otaConn, grpc_client::otaConn);
    std::swap(operateTaskMapConn, grpc_client::operateTaskMapConn);
    std::swap(robotApi, robotApiClient);
    std::swap(ota, otaClient);
    std::swap(taskSchedule, taskScheduleClient);
    std::swap(task, taskClient);
    std::swap(subTask, subTaskClient);
    std::swap(map, mapClient);
    std::swap(zone, zoneClient);
    std::swap(poi, poiClient);
    std::swap(seg, segClient);
    std::swap(editLayout, editLayoutClient);
    std::swap(taskReport, taskReportClient);
    std::swap(robotLocation, robotLocationClient);
    std::swap(liveToken, liveTokenClient);
  }
};

ScopedCloudClients::ScopedCloudClients() : saved_(std::make_unique<Saved>()) {
  // The process's state moves into `saved_`; the process starts from a
  // zero configuration and no clients.
  saved_->swapWithProcess();
}

ScopedCloudClients::~ScopedCloudClients() { saved_->swapWithProcess(); }

common::Error ScopedCloudClients::UseRecordKeeping(const std::string& addr) {
  // Writes into the live global configuration, which the destructor's swap later replaces with the
  // saved one; the false flag selects a plain connection, as `setEndpoints` does for a non-secure
  // address.
  conf::globalConfig.EnvsConfig.GormServer.Addr = {addr, false};
  return SetupOperateTaskMap();
}

std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> ScopedCloudClients::UseLiveTokenClient(
    std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> client) {
  // The caller's stub becomes the process's, and the previous one (null if none was set up) goes
  // back out in the parameter. `saved_` is untouched, so the destructor's swap still brings back
  // the process's original client.
  std::swap(client, liveTokenClient);
  return client;
}

}  // namespace grpc_client::testing
