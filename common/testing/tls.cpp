/*
 * Makes a throw-away CA and a server certificate by running openssl in the temp dir: the
 * self-signed CA first, then a server key and signing request, then the certificate signed by the
 * CA with the names from ext.cnf. run throws on any nonzero exit and discards the tool's output.
 */
#include "common/testing/tls.h"

#include <cstdlib>
#include <stdexcept>

namespace common::testing {

namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

TestCerts::TestCerts() {
  const std::string d = dir();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.crt -days 2 -subj /CN=vendrel-test-ca");
  Write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.crt -days 2 -extfile " + d + "/ext.cnf");
}

}  // namespace common::testing
