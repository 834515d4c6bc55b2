/*
 * Runs the three cloud-client setup steps in sequence and returns at the first error, so no step
 * after a failure runs and the only error line logged here names the step that failed.
 */
#include "vendrel/grpc_client/setup.h"

#include "robot-libs/log/log.h"
#include "vendrel/grpc_client/grpc_client.h"

namespace entry {

common::Error Setup() {
  if (common::Error err = grpc_client::SetupRobotApi()) {
    rlog::Errorf("set robot api fail,err is %s", err);
    return err;
  }
  if (common::Error err = grpc_client::SetupOta()) {
    rlog::Errorf("set ota fail,err is %s", err);
    return err;
  }
  if (common::Error err = grpc_client::SetupOperateTaskMap()) {
    rlog::Errorf("set operate task map fail,err is %s", err);
    return err;
  }
  return {};
}

}  // namespace entry
