// The configuration record of one cloud gRPC endpoint (the `Addr` of each
// section of the endpoints file). Plain data; its connection factories are in
// "robot-libs/configure/connection.h".
#pragma once

#include <string>

namespace configure {

struct GrpcEndpoint { std::string Url; bool IsSecure = false; };

}  // namespace configure
