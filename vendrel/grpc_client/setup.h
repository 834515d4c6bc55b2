// The cloud clients' step of the service's start-up (see
// "vendrel/grpc_client/grpc_client.h"). Belongs to the entry; kept beside the
// clients it sets up.
#pragma once

#include "common/error.h"

namespace entry {

// Sets up the robot API, the update service and the record-keeping API
// clients, in that order; logs and returns the first failure.
common::Error Setup();

}  // namespace entry
