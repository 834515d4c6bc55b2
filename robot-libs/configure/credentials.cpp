#include "robot-libs/configure/credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace configure {
namespace {

constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return common::Errorf("read %s: %s", path, std::strerror(errno));
  return buf.str();
}

// Keeps only the blocks that parse as X.509 certificates and writes them back
// as PEM, so a bundle with a stray damaged block still loads its good ones
// and a bundle with none is refused here instead of silently trusting nobody.
std::string certificatesOnly(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* out = BIO_new(BIO_s_mem());
  std::string result;
  if (in != nullptr && out != nullptr) {
    while (true) {
      X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
      if (cert == nullptr) {
        // End of input, or a block that is not a certificate: skip past it
        // unless nothing is left.
        unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in)) break;
        continue;
      }
      PEM_write_bio_X509(out, cert);
      X509_free(cert);
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    if (len > 0) result.assign(data, static_cast<size_t>(len));
  }
  BIO_free(in);
  BIO_free(out);
  return result;
}

}  // namespace

std::string CaBundlePath() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != '\0') return env;
  return kSystemCaBundle;
}

common::Result<std::shared_ptr<grpc::ChannelCredentials>> NewClientTLSFromFile(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return pem.error();
  std::string roots = certificatesOnly(*pem);
  if (roots.empty()) return common::Error::New("credentials: failed to append certificates");
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  return grpc::SslCredentials(options);
}

}  // namespace configure
