/*
 * Checks the journal mode of the logger. Field-name conversion and the priority table are tested
 * directly. The other tests run the log_probe binary with `RunProcess`, giving it a cgroup text
 * that marks it as a service or not, a tmpfs /run with the journal directory, and a datagram
 * socket that the child binds at the journal's path. After the child ends, the records queued on
 * that socket are parsed and compared, with the expected CODE_LINE values taken from the "line N"
 * lines the probe prints.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "common/testing/process.h"
#include "robot-libs/journal/journal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Record = std::map<std::string, std::string>;

const std::string kProbe = VENDREL_BIN_DIR "/log_probe";
const std::string kProbeSource = VENDREL_SOURCE_DIR "/robot-libs/log/testing/log_probe.cpp";

TEST(StringifyKeyTest, JournalFieldNames) {
  // Literals are split after hex escapes so that a following hex letter such as 'b' is not read as
  // part of the escape.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"CODE_FILE", "CODE_FILE"},
      {"CODE_LINE", "CODE_LINE"},
      {"lower", "LOWER"},
      {"Mixed9case", "MIXED9CASE"},
      {"a.b-c d", "A_B_C_D"},
      {"_one", "ONE"},
      {"__two", "_TWO"},
      {"_", ""},
      {"", ""},
      {"caf\xC3\xA9", "CAF_"},                   // one non-ASCII letter: one '_'
      {"\xE2\x82\xAC" "x", "X"},                 // a leading one is the removed '_'
      {"a\xFF\xFE" "b", "A__B"},                 // each invalid byte counts alone
      {"a\xE2\x82" "b", "A__B"},                 // truncated sequence: two invalid bytes
      {"a\xF0\x9F\x98\x80" "b", "A_B"},          // four-byte character
      {"a\xC0\xAF" "b", "A__B"},                 // overlong form is invalid
      {"a\xED\xA0\x80" "b", "A___B"},            // surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(journal::stringifyKey(c.key), c.want) << c.key;
}

TEST(StringifyKeyTest, EntriesUnderConvertedNames) {
  auto got = journal::stringifyEntries({{"code.file", "x"}, {"CODE_LINE", "12"}, {"_user", "u"}});
  EXPECT_EQ(got, (Record{{"CODE_FILE", "x"}, {"CODE_LINE", "12"}, {"USER", "u"}}));
  // "a-b" and "a.b" both become "A_B", so one entry remains.
  EXPECT_EQ(journal::stringifyEntries({{"a-b", "1"}, {"a.b", "2"}}).size(), 1u);
}

TEST(LevelPrioritiesTest, Table) {
  std::vector<int> got;
  // Covers every value of the enum, trace (6) included.
  for (uint32_t l = 0; l <= 6; ++l) got.push_back(journal::priorityOf(static_cast<rlog::Level>(l)));
  EXPECT_THAT(got, ElementsAre(0, 2, 3, 4, 6, 7, 7));  // trace is sent as debug
  EXPECT_THAT(journal::JournalHook().Levels(), ::testing::SizeIs(7));
}

// Parses one datagram of the journal's native protocol: "NAME=value\n", or
// "NAME\n" + 64-bit little-endian length + value + "\n" for values with a
// line feed.
Record parseRecord(const std::string& d) {
  Record r;
  size_t i = 0;
  while (i < d.size()) {
    size_t nl = d.find('\n', i);
    // Text after the last line feed is ignored.
    if (nl == std::string::npos) break;
    std::string head = d.substr(i, nl - i);
    size_t eq = head.find('=');
    if (eq != std::string::npos) {
      r[head.substr(0, eq)] = head.substr(eq + 1);
      i = nl + 1;
      continue;
    }
    uint64_t len = 0;
    // Collects the eight length bytes so that the first one ends up least significant, as
    // little-endian requires.
    for (int b = 7; b >= 0; --b) len = (len << 8) | static_cast<unsigned char>(d[nl + 1 + b]);
    // The value starts after the line feed and the eight length bytes; the next field starts after
    // the value's own line feed.
    r[head] = d.substr(nl + 9, len);
    i = nl + 9 + len + 1;
  }
  return r;
}

// A datagram socket that the child binds at the journal's path.
class JournalSocket {
 public:
  // The descriptor is -1 when `socket` fails; the tests check `fd()` before use.
  JournalSocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~JournalSocket() { ::close(fd_); }
  int fd() const { return fd_; }
  std::vector<Record> Records() {
    std::vector<Record> out;
    // A 1 MiB buffer; a longer datagram would be cut off by `recv`.
    std::string buf(1 << 20, '\0');
    for (;;) {
      // Non-blocking, so the loop ends once the queued datagrams are read; it is called only after
      // the child has finished.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      Record r = parseRecord(buf.substr(0, static_cast<size_t>(n)));
      r.erase("SYSLOG_IDENTIFIER");  // libsystemd adds the program's name
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  int fd_;
};

common::testing::ProcessSpec serviceProbe(std::vector<std::string> args, int journalFd) {
  common::testing::ProcessSpec spec;
  args.insert(args.begin(), kProbe);
  spec.argv = args;
  // Only the end of the whole text is checked, and it ends in ".service", so the probe counts as a
  // service.
  spec.cgroup = "12:pids:/system.slice/vendrel.service\n0::/system.slice/vendrel.service\n";
  spec.tmpfs = {"/run"};
  spec.dirs = {"/run/systemd/journal"};
  // A value of -1 means no socket, so nothing is bound at the journal path.
  spec.journalSocket = journalFd;
  return spec;
}

std::vector<std::string> reportedLines(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // Keeps what follows "line ", the line number the probe reports for a call site.
    if (l.rfind("line ", 0) == 0) found.push_back(l.substr(5));
  }
  return found;
}

TEST(JournalModeTest, EntriesReachTheJournalAndNothingTheTerminal) {
  JournalSocket journal;
  ASSERT_GE(journal.fd(), 0);
  // Five operations: debug is below the default info level and is filtered, and the fields
  // operation reports no call site, so three line numbers are expected.
  auto r = common::testing::RunProcess(serviceProbe({"errorf=hello", "infof=two\nlines\t\x1b[0m\\n", "debug=filtered", "fields=with fields",
                                       "errorln"},
                                      journal.fd()));
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  // Empty standard error shows that the `Discard` output replaced standard error.
  EXPECT_EQ(r.err, "");
  auto at = reportedLines(r.out);
  ASSERT_EQ(at.size(), 3u) << r.out;

  auto records = journal.Records();
  // The "Journal logging enabled" record from `Setup`, plus the four entries that passed the level
  // filter.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], (Record{{"PRIORITY", "6"}, {"MESSAGE", "Journal logging enabled"}}));
  EXPECT_EQ(records[1], (Record{{"PRIORITY", "3"}, {"MESSAGE", "hello"},
                                {"CODE_FILE", kProbeSource}, {"CODE_LINE", at[0]}}));
  // The journal keeps a message as it is: only the line layout escapes.
  EXPECT_EQ(records[2], (Record{{"PRIORITY", "6"}, {"MESSAGE", "two\nlines\t\x1b[0m\\n"},
                                {"CODE_FILE", kProbeSource}, {"CODE_LINE", at[1]}}));
  EXPECT_EQ(records[3], (Record{{"PRIORITY", "4"}, {"MESSAGE", "with fields"}, {"LOWER_CASE_NAME", "a"},
                                {"ONE", "b"}, {"_TWO", "c"}, {"MIXED9", "d"}}));
  EXPECT_EQ(records[4], (Record{{"PRIORITY", "3"}, {"MESSAGE", "TunnelServer error:  boom"},
                                {"CODE_FILE", kProbeSource}, {"CODE_LINE", at[2]}}));
}

TEST(JournalModeTest, FatalAndPanicAreSentBeforeTheProcessEnds) {
  struct Case {
    const char* op;
    const char* priority;
  } cases[] = {{"fatalf=down", "2"}, {"panicf=down", "0"}};
  for (const auto& c : cases) {
    JournalSocket journal;
    auto r = common::testing::RunProcess(serviceProbe({c.op}, journal.fd()));
    // Fatal exits with status 1 through `exitFatal`; panic calls `abort`, so the child dies of
    // SIGABRT.
    if (std::string(c.op).starts_with("fatalf")) {
      EXPECT_TRUE(r.exited && r.status == 1) << common::testing::Describe(r);
    } else {
      EXPECT_EQ(r.signal, SIGABRT) << common::testing::Describe(r);
    }
    EXPECT_EQ(r.err, "");
    auto records = journal.Records();
    // The setup record and the one fatal or panic entry, sent before the process ended.
    ASSERT_EQ(records.size(), 2u) << c.op;
    EXPECT_EQ(records[1]["PRIORITY"], c.priority);
    EXPECT_EQ(records[1]["MESSAGE"], "down");
  }
}

TEST(JournalModeTest, UnreachableJournalStopsTheProcess) {
  // `Enabled` cannot connect, so `Setup` prints its message and exits 1 before any log call.
  auto spec = serviceProbe({"infof=never"}, -1);  // no socket at the path
  auto r = common::testing::RunProcess(spec);
  ASSERT_TRUE(r.exited) << common::testing::Describe(r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Journal not available but user requests we log to it. Ignoring\n");
  // The probe never reached a log call, so it reported no line.
  EXPECT_THAT(r.out, Not(HasSubstr("line")));
}

TEST(JournalModeTest, NotAServiceUsesLineModeEvenWithAJournal) {
  JournalSocket journal;
  auto spec = serviceProbe({"infof=plain"}, journal.fd());
  // This text does not end in ".service", so the logger uses line mode with `CustomFormatter`.
  spec.cgroup = "0::/user.slice/user-0.slice/session-3.scope\n";
  auto r = common::testing::RunProcess(spec);
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  // The counter starts at 0, so this first formatted line is numbered 1.
  EXPECT_THAT(r.err, HasSubstr(" 1 [INFO] plain "));
  EXPECT_TRUE(journal.Records().empty());
}

}  // namespace
