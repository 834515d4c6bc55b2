// Test helper: a throw-away certificate authority with a server certificate
// for 127.0.0.1 and localhost, made with the openssl command-line tool. For
// tests only; the files are read-only once made.
#pragma once

#include <string>
#include <string_view>

#include "common/testing/files.h"

namespace common::testing {

// A temp dir holding ca.crt, server.crt and server.key (EC P-256, valid for
// two days); removed on destruction. Throws when openssl fails.
class TestCerts {
 public:
  TestCerts();

  const std::string& dir() const { return dir_.path(); }
  std::string caFile() const { return dir_ / "ca.crt"; }
  std::string certFile() const { return dir_ / "server.crt"; }
  std::string keyFile() const { return dir_ / "server.key"; }
  // Writes `content` to a file in the dir and returns its path.
  std::string Write(std::string_view name, std::string_view content) const { return dir_.Write(name, content); }

 private:
  TempDir dir_{"vendrel-certs"};
};

}  // namespace common::testing
