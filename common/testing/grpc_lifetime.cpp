#include "common/testing/grpc_lifetime.h"

#include <grpc/grpc.h>

namespace common::testing {

void HoldGrpcUntilExit() {
  // One reference, never released.
  [[maybe_unused]] static const bool held = (grpc_init(), true);
}

}  // namespace common::testing
