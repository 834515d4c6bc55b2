/*
 * Validates, masks and redacts stream URLs by splitting each one into scheme, user information,
 * host and path views of the caller's string. CheckStreamURL accepts only the listed schemes with
 * a non-empty host name, and MaskURL keeps only the scheme and host. URLSecrets lists the secret
 * substrings longest first, so that Redact replaces a whole URL or path before the shorter pieces
 * inside it.
 */
#include "vendrel/live/pull/stream_url.h"

#include <algorithm>

namespace pull {

namespace {

constexpr std::string_view kMask = "********";

// Schemes of the encoder's RTMP-family protocols. Anything else could make
// it read or write a local file, a pipe or another protocol.
constexpr std::string_view kSchemes[] = {"rtmp", "rtmps", "rtmpt", "rtmpe", "rtmpte", "rtmpts"};

struct UrlParts {
  std::string_view scheme;
  std::string_view userinfo;  // "user[:password]", empty without '@'
  std::string_view host;      // host[:port], without user information
  std::string_view path;      // everything after the authority: "/path?query#fragment"
};

// Splits "scheme://[userinfo@]host[:port][/rest]"; false when there is no
// "://".
bool splitURL(std::string_view url, UrlParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  out.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  out.path = rest.substr(authorityEnd);
  // rfind takes the last '@', so an '@' inside the password stays in userinfo.
  size_t at = authority.rfind('@');
  out.userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  out.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return true;
}

}  // namespace

common::Error CheckStreamURL(std::string_view url) {
  constexpr std::string_view kWant = "stream url must be rtmp, rtmps, rtmpt, rtmpe, rtmpte or rtmpts with a host";
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return common::Error::WithCode(3, "invalid stream url: control character in url");
  }
  UrlParts parts;
  bool known = false;
  if (splitURL(url, parts)) {
    for (std::string_view s : kSchemes) known = known || parts.scheme == s;
  }
  if (!known) return common::Error::WithCode(3, common::Sprintf("invalid stream url: %s", kWant));
  std::string_view host = parts.host;
  // "[::1]:1935", "host:1935" or "host": the name part must not be empty.
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    // "[::1]:1935" gives the name "::1". A '[' with no closing ']' gives an empty name, which is
    // then rejected.
    name = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  if (name.empty()) return common::Error::WithCode(3, common::Sprintf("invalid stream url: %s", kWant));
  return {};
}

std::string MaskURL(std::string_view url) {
  UrlParts parts;
  if (!splitURL(url, parts)) return std::string(kMask);
  return common::Sprintf("%s://%s/%s", parts.scheme, parts.host, kMask);
}

std::vector<Redaction> URLSecrets(std::string_view url) {
  std::vector<Redaction> out;
  if (url.empty()) return out;
  out.push_back({std::string(url), MaskURL(url)});
  UrlParts parts;
  if (splitURL(url, parts)) {
    // The encoder names the stream by the path's last segment, query
    // included ("Sending publish command for 'KEY?q'").
    std::string_view beforeQuery = parts.path.substr(0, parts.path.find_first_of("?#"));
    size_t slash = beforeQuery.rfind('/');
    // The key is cut from path, not beforeQuery, so it keeps the query: "/app/key?x" gives
    // "key?x". A path ending in '/' gives an empty key, and then neither the path nor the key is
    // listed.
    std::string_view key = parts.path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!key.empty()) {
      out.push_back({std::string(parts.path), "/" + std::string(kMask)});
      out.push_back({std::string(key), std::string(kMask)});
    }
    // A password is listed only when at least one character follows the first ':' of the userinfo.
    if (size_t colon = parts.userinfo.find(':'); colon != std::string_view::npos && colon + 1 < parts.userinfo.size()) {
      out.push_back({std::string(parts.userinfo.substr(colon + 1)), std::string(kMask)});
    }
  }
  // Longest first, so a secret containing another is masked whole; the stable sort keeps equal
  // lengths in insertion order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Redaction& a, const Redaction& b) { return a.secret.size() > b.secret.size(); });
  return out;
}

std::string Redact(std::string text, const std::vector<Redaction>& redactions) {
  for (const Redaction& r : redactions) {
    if (r.secret.empty()) continue;
    // The search resumes after the inserted mask, so text that the mask itself adds is never
    // matched again.
    for (size_t at = text.find(r.secret); at != std::string::npos; at = text.find(r.secret, at + r.mask.size())) {
      text.replace(at, r.secret.size(), r.mask);
    }
  }
  return text;
}

}  // namespace pull
