#include "common/testing/grpc_lifetime.h"

#include <grpc/grpc.h>
#include <openssl/crypto.h>

namespace common::testing {

void HoldGrpcUntilExit() {
  // OpenSSL first, so that its first initialisation already leaves out the
  // exit handler; then one gRPC reference, never released.
  [[maybe_unused]] static const bool held =
      (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), grpc_init(), true);
}

}  // namespace common::testing
