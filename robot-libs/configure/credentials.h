// TLS client credentials for the cloud connections.
//
// The trusted roots are exactly the certificates of one PEM bundle: by default
// the system bundle "/etc/ssl/certs/ca-certificates.crt", or the file that
// SSL_CERT_FILE names (the usual OpenSSL override). No other roots are added.
// Thread-safe: each call reads the file anew.
#pragma once

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace configure {

// The CA bundle in use: SSL_CERT_FILE when set and not empty, else the
// system bundle.
std::string CaBundlePath();

// Credentials that trust the certificates of the PEM file at `path`. Fails
// with the file's read error, or with "credentials: failed to append
// certificates" when the file holds no parsable certificate (gRPC itself
// would take an empty root set without complaint). The server name is taken
// from the dialled target.
common::Result<std::shared_ptr<grpc::ChannelCredentials>> NewClientTLSFromFile(const std::string& path);

}  // namespace configure
