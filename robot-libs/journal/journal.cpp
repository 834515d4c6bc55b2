/*
 * Sends log entries to the systemd journal. `Setup` first checks with `Enabled` that the journal
 * socket accepts a connection, then installs a `JournalHook` and discards the logger's own output.
 * `Fire` builds one "NAME=value" string for the priority, for the message and for each field,
 * renamed by `stringifyKey`, and passes them as one iovec array to `sd_journal_sendv`.
 * `stringifyKey` walks the name one UTF-8 sequence at a time using `validSequence`.
 */
#include "robot-libs/journal/journal.h"

// Without this, libsystemd adds CODE_FILE/CODE_LINE/CODE_FUNC of its own
// call here, next to the caller's fields.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace journal {

// Linear search of the table; trace, and any value past it, falls through to 7.
int priorityOf(rlog::Level level) {
  for (const auto& [l, priority] : levelPriorities) {
    if (l == level) return priority;
  }
  return 7;
}

bool Enabled() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size-1 bytes keeps the final zero of the zero-initialised struct.
  std::strncpy(addr.sun_path, kSocketPath, sizeof(addr.sun_path) - 1);
  // Connecting a datagram socket only sets its peer, but it fails when nothing is bound at the
  // path.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void Setup(rlog::Logger& logger) {
  if (!Enabled()) {
    std::fputs("Journal not available but user requests we log to it. Ignoring\n", stderr);
    // `_Exit` does not flush stdio, so the message is flushed first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // The hook is added before the log call below, so that entry reaches the journal; it has no
  // fields and so carries no call site.
  logger.AddHook(std::make_shared<JournalHook>());
  logger.SetOutput(rlog::Discard);
  logger.Log(rlog::Entry{"Journal logging enabled", rlog::InfoLevel, {}});
}

namespace {
// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not start one.
size_t validSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Assumes `s` is not empty; `stringifyKey` calls it only then.
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 would only start overlong two-byte forms, so they are not accepted.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0 (no overlongs); after 0xED at most 0x9F (no
    // surrogates).
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 the second byte must be at least 0x90 (no overlongs); after 0xF4 at most 0x8F
    // (nothing past U+10FFFF).
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}
}  // namespace

// Example: "caf\xC3\xA9" gives C, A and F, then the valid two-byte sequence as a single '_', so
// "CAF_".
std::string stringifyKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  while (!key.empty()) {
    char c = key[0];
    size_t n = validSequence(key);
    // An invalid byte is consumed alone, so "\xFF\xFE" gives two '_'.
    if (n == 0) n = 1;
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
    key.remove_prefix(n);
  }
  // Only one '_' is removed: "__two" becomes "_TWO" and "_" becomes "".
  if (!out.empty() && out[0] == '_') out.erase(0, 1);
  return out;
}

std::map<std::string, std::string> stringifyEntries(const rlog::Fields& fields) {
  std::map<std::string, std::string> out;
  // Fields are visited in sorted name order and later ones overwrite: "a-b" sorts before "a.b", so
  // "A_B" keeps the value of "a.b".
  for (const auto& [name, value] : fields) out[stringifyKey(name)] = value;
  return out;
}

common::Error JournalHook::Fire(const rlog::Entry& entry) {
  std::vector<std::string> parts;
  auto fields = stringifyEntries(entry.fields);
  parts.reserve(2 + fields.size());
  parts.push_back("PRIORITY=" + std::to_string(priorityOf(entry.level)));
  parts.push_back("MESSAGE=" + entry.message);
  for (const auto& [name, value] : fields) parts.push_back(name + "=" + value);
  std::vector<iovec> iov(parts.size());
  // Each iovec points into a string in `parts`, so `parts` must stay unchanged until the send
  // returns.
  for (size_t i = 0; i < parts.size(); ++i) iov[i] = iovec{parts[i].data(), parts[i].size()};
  int r = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
  // `sd_journal_sendv` reports failure as a negative errno.
  if (r < 0) return common::Errorf("journal send: %s", std::strerror(-r));
  return {};
}

std::vector<rlog::Level> JournalHook::Levels() const {
  return {rlog::PanicLevel, rlog::FatalLevel, rlog::ErrorLevel, rlog::WarnLevel,
          rlog::InfoLevel,  rlog::DebugLevel, rlog::TraceLevel};
}

}  // namespace journal
