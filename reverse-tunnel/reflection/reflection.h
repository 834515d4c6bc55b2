// Server reflection, version 1 (`grpc.reflection.v1.ServerReflection`), as a
// streaming service of the tunnel's service registry.
//
// It lists the services of the server it is registered on (in name order,
// read afresh for each request) and describes schema files from the
// process's generated descriptor pool: by file name, by a symbol, by an
// extension, and the extension numbers of a message type. Each file is sent
// with those of its dependencies that the same stream has not sent yet.
// Failures are answered in the protocol's `error_response`; the stream goes
// on. Thread-safe; the service refers to its server weakly, so registering
// it creates no ownership cycle.
#pragma once

#include <memory>

#include "reverse-tunnel/registry.h"

namespace tunnel::reflection {

// The description of grpc.reflection.v1.ServerReflection.
const ServiceDesc& ServerReflection_ServiceDesc();

// Registers the reflection service on `server`, describing what it lists.
void Register(const std::shared_ptr<ServiceLister>& server);

}  // namespace tunnel::reflection
