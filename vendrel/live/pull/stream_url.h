// The stream URL that `StartPull` hands to the encoder: which URLs are
// accepted, how the log shows one, and which of its parts are secret.
//
// A stream URL reads "scheme://[user[:password]@]host[:port][/path]"; the
// path (its last segment, the stream key, above all) and the password are
// secret. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pull {

// Empty when `url` may be handed to the encoder: scheme rtmp, rtmps, rtmpt,
// rtmpe, rtmpte or rtmpts (lower case), a non-empty host, no control
// characters. Otherwise an error with status code 3.
common::Error CheckStreamURL(std::string_view url);

// The URL as the stream-start log line shows it: scheme and host only.
std::string MaskURL(std::string_view url);

// One secret text and what shows in its place.
struct Redaction {
  std::string secret;
  std::string mask;
};

// The secrets of `url`, longest first, each with its mask: the whole URL
// (shown as `MaskURL` shows it), its path after the host, the path's last
// segment (the stream key, query included) and the password. Parts that are
// empty, and a path without a key, are left out.
std::vector<Redaction> URLSecrets(std::string_view url);

// `text` with every occurrence of each secret replaced by its mask, in the
// order given.
std::string Redact(std::string text, const std::vector<Redaction>& redactions);

}  // namespace pull
