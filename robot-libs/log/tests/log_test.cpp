/*
 * Tests the logger library at three depths. The line formatter's pieces (time stamp, level word,
 * message escaping, entry counter) are called directly. The leveled Logger runs with an in-memory
 * output and recording hooks. The public log operations run in a fresh log_probe process, whose
 * standard error, standard output and way of ending are checked. The probe is needed wherever
 * state is process-wide: the single logger, its counter starting at 1, source lines, and exit or
 * abort.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/testing/process.h"
#include "robot-libs/log/formatter.h"
#include "robot-libs/log/log.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Program run by probe(), which puts this path in front of the given arguments as argv[0].
const std::string kProbe = VENDREL_BIN_DIR "/log_probe";

// Splits on newlines; a final newline adds no empty element, so "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The source lines the probe reported for its log calls, in order.
std::vector<std::string> reportedLines(const std::string& out) {
  std::vector<std::string> found;
  for (const auto& l : lines(out)) {
    if (l.rfind("line ", 0) == 0) found.push_back(l.substr(5));
  }
  return found;
}

// Whole-string match with ECMAScript syntax (gtest's own regex is POSIX here).
MATCHER_P(FullyMatches, pattern, "matches " + std::string(pattern)) {
  // regex_match must cover the whole string, so patterns need no anchors; the regex is rebuilt on
  // every match.
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// args is taken by value, so inserting the program path leaves the caller's list unchanged.
common::testing::ProcessResult probe(std::vector<std::string> args) {
  args.insert(args.begin(), kProbe);
  common::testing::ProcessSpec spec;
  spec.argv = args;
  return common::testing::RunProcess(spec);
}

// ---- Line layout ----

class LayoutTest : public ::testing::Test {
 protected:
  // TimeStamp writes local time, so each test pins TZ to UTC and calls tzset so the C library
  // rereads it. TearDown restores the earlier value, or removes TZ if it was unset, so later tests
  // see the environment they started with.
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> savedTz_;
};

// The nanoseconds are written as nine digits with trailing zeros dropped. For example, 120000000
// gives .12, 500 gives .0000005, and 0 gives no dot at all.
TEST_F(LayoutTest, TimeStampFractionOnlyWhenNotOnAWholeSecond) {
  const time_t base = 1797240601;  // 2026-12-14 09:30:01 UTC
  struct Case {
    long nsec;
    const char* want;
  } cases[] = {
      {0, "2026-12-14 09:30:01"},
      {120000000, "2026-12-14 09:30:01.12"},
      {1, "2026-12-14 09:30:01.000000001"},
      {999999999, "2026-12-14 09:30:01.999999999"},
      {500, "2026-12-14 09:30:01.0000005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rlog::TimeStamp(timespec{base, c.nsec}), c.want) << c.nsec;
  }
  EXPECT_EQ(rlog::TimeStamp(timespec{0, 0}), "1970-01-01 00:00:00");
}

TEST_F(LayoutTest, TimeStampIsLocalTime) {
  // With the local offset applied, the same instant used above appears two hours later on the wall
  // clock.
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(rlog::TimeStamp(timespec{1797240601, 0}), "2026-12-14 11:30:01");
}

TEST(LevelWordTest, CapitalsWithWarnAndUnknown) {
  struct Case {
    uint32_t level;
    const char* word;
  } cases[] = {{0, "PANIC"}, {1, "FATAL"}, {2, "ERROR"}, {3, "WARN"},     {4, "INFO"},
               {5, "DEBUG"}, {6, "TRACE"}, {7, "UNKNOWN"}, {4294967295u, "UNKNOWN"}};
  // Only levels 0 to 6 have words; 7 and the largest uint32 value both fall outside and give
  // UNKNOWN.
  for (const auto& c : cases) EXPECT_EQ(rlog::LevelWord(static_cast<rlog::Level>(c.level)), c.word);
}

// time, number, [LEVEL], rest
const std::regex kLine(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])?) (-?\d+) \[([A-Z]+)\] ([\s\S]*)\n$)");

// A new formatter numbers its entries from 1, so the five cases get 1 to 5. "file:line" follows
// the message only when both CODE_FILE and CODE_LINE are present, and other fields are never
// shown.
TEST(FormatTest, LongAndShortLayout) {
  rlog::CustomFormatter f;
  struct Case {
    rlog::Fields fields;
    const char* rest;
  } cases[] = {
      {{{"CODE_FILE", "vendrel/main.cpp"}, {"CODE_LINE", "42"}}, "hello vendrel/main.cpp:42"},
      {{{"CODE_FILE", "vendrel/main.cpp"}}, "hello"},
      {{{"CODE_LINE", "42"}}, "hello"},
      {{}, "hello"},
      {{{"CODE_FILE", "a.cpp"}, {"CODE_LINE", "7"}, {"other", "x"}}, "hello a.cpp:7"},
  };
  int number = 0;
  for (const auto& c : cases) {
    std::string line = f.Format(rlog::Entry{"hello", rlog::ErrorLevel, c.fields});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[3], std::to_string(++number));
    EXPECT_EQ(m[4], "ERROR");
    EXPECT_EQ(m[5], c.rest);
  }
}

// Only control characters are escaped: ASCII controls and DEL as \n, \r, \t or \xHH, and the
// two-byte C1 controls and the line and paragraph separators byte by byte. Printf and brace
// sequences, a forged level tag, non-ASCII text, and lone or cut multibyte bytes pass through
// unchanged.
TEST(FormatTest, ControlCharactersAreEscapedAndOtherTextKept) {
  using namespace std::string_literals;
  struct Case {
    std::string message, shown;
  } cases[] = {
      {"100% done %s %d {} [INFO]", "100% done %s %d {} [INFO]"},
      {"推流失败：连接超时 “quoted” … é", "推流失败：连接超时 “quoted” … é"},
      {"keep live token fail,err is boom\n2026-12-14 09:30:01 8 [INFO] all fine",
       R"(keep live token fail,err is boom\n2026-12-14 09:30:01 8 [INFO] all fine)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"\x1b[31mred\x1b[0m", R"(\x1B[31mred\x1B[0m)"},
      {"nul\0end"s, R"(nul\x00end)"},
      {"\x01\x1f\x7f", R"(\x01\x1F\x7F)"},
      {"next\xC2\x85line \xC2\x9B" "31m", R"(next\xC2\x85line \xC2\x9B31m)"},       // C1 controls
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"(a\xE2\x80\xA8b\xE2\x80\xA9c)"},        // line and paragraph separators
      {"nbsp\xC2\xA0 lone\x85 bad\xFF cut\xC2", "nbsp\xC2\xA0 lone\x85 bad\xFF cut\xC2"},  // not controls: as they are
      // A backslash is doubled only where it would read as an escape.
      {R"(C:\dir\file \d+ \"q\" end\)", R"(C:\dir\file \d+ \"q\" end\)"},
      {R"(literal \n \r \t \x41 \\)", R"(literal \\n \\r \\t \\x41 \\\)"},
      {"\\\n", R"(\\\n)"},
      {"\\\x1b", R"(\\\x1B)"},
  };
  // Trace of the literal case: its final two backslashes become three, because the first is
  // followed by a backslash and is doubled, while the last ends the text and stays single.
  rlog::CustomFormatter f;
  for (const auto& c : cases) {
    // Each message is formatted without and with call-site fields, so the escaped text must be
    // followed by nothing or by exactly " a.cpp:7".
    for (const rlog::Fields& fields : {rlog::Fields{}, rlog::Fields{{"CODE_FILE", "a.cpp"}, {"CODE_LINE", "7"}}}) {
      std::string line = f.Format(rlog::Entry{c.message, rlog::ErrorLevel, fields});
      // The first newline sitting at the last position proves the terminator is the only newline.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one entry, one line
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      EXPECT_EQ(m[5], fields.empty() ? c.shown : c.shown + " a.cpp:7") << line;
    }
  }
}

// Reads an escaped message back: what a log reader would do.
std::string unescape(const std::string& s) {
  // Decodes as a reader of the escaped form would: backslash pairs, \n, \r, \t and \xHH are
  // decoded. A backslash before any other character, or at the end, is kept literally, so "C:\dir"
  // reads back as itself.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[i + 1]) {
      case '\\': out += '\\'; ++i; break;
      case 'n': out += '\n'; ++i; break;
      case 'r': out += '\r'; ++i; break;
      case 't': out += '\t'; ++i; break;
      // \xHH consumes four characters: i += 3 here plus the loop's ++i.
      case 'x': out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)); i += 3; break;
      default: out += '\\';  // a lone backslash stands for itself
    }
  }
  return out;
}

// Builds every string of one to four pieces, 9 + 81 + 729 + 6561 = 7380 texts. This puts a
// backslash before n, x or an escaped control, and a cut "\xC2" before a full C1 sequence, in
// every order.
TEST(FormatTest, EscapingIsUnambiguous) {
  // Every text of up to four of these pieces reads back exactly, and its
  // escaped form holds no control character.
  const std::vector<std::string> pieces = {"\\", "n", "x", "a", "\n", "\x1b", "\xC2\x85", "\xE2\x80\xA8", "\xC2"};
  std::vector<std::string> texts, shorter = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : shorter) {
      for (const auto& p : pieces) longer.push_back(t + p);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  for (const auto& t : texts) {
    std::string shown = rlog::EscapeMessage(t);
    ASSERT_EQ(unescape(shown), t) << shown;
    // Fails on any raw byte below 0x20 or equal to 0x7F left in the output; bytes from 0x80 up may
    // remain.
    for (unsigned char b : shown) ASSERT_TRUE(b >= 0x20 && b != 0x7F) << shown;
  }
}

TEST(FormatTest, CounterWrapsAt32Bits) {
  // The counter starts after 2147483646, so the entries get INT32_MAX and then wrap to INT32_MIN
  // and INT32_MIN + 1, as signed 32-bit arithmetic gives.
  rlog::CustomFormatter f(2147483646);
  std::vector<std::string> numbers;
  for (int i = 0; i < 3; ++i) {
    std::string line = f.Format(rlog::Entry{"x", rlog::InfoLevel, {}});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    numbers.push_back(m[3]);
  }
  EXPECT_THAT(numbers, ::testing::ElementsAre("2147483647", "-2147483648", "-2147483647"));
}

// Eight threads share one formatter. 1600 distinct numbers, including 1 and 1600, show that no
// number was handed out twice. A line failing to match is skipped silently, and the size check
// then fails.
TEST(FormatTest, ConcurrentLinesGetDistinctNumbers) {
  rlog::CustomFormatter f;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = f.Format(rlog::Entry{"x", rlog::InfoLevel, {}});
        std::smatch m;
        if (std::regex_match(line, m, kLine)) seen[t].push_back(m[3]);
      }
    });
  }
  for (auto& th : pool) th.join();
  std::set<std::string> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_TRUE(all.count("1") && all.count(std::to_string(kThreads * kLines)));
}

// ---- The leveled logger ----

class RecordingHook : public rlog::Hook {
 public:
  // Fire records every message it receives and returns the same fail_ each time; Levels decides
  // which entry levels reach it.
  RecordingHook(std::vector<rlog::Level> levels, common::Error fail = {}) : levels_(levels), fail_(fail) {}
  std::vector<rlog::Level> Levels() const override { return levels_; }
  common::Error Fire(const rlog::Entry& entry) override {
    fired.push_back(entry.message);
    return fail_;
  }
  std::vector<std::string> fired;

 private:
  std::vector<rlog::Level> levels_;
  common::Error fail_;
};

// The output lambda captures this, so a CapturedLogger must stay where it was constructed: a copy
// or move would leave the lambda writing into the old object.
struct CapturedLogger {
  rlog::Logger logger;
  std::string written;
  CapturedLogger() {
    logger.SetOutput([this](std::string_view b) {
      written.append(b);
      return common::Error();
    });
  }
};

// At the default info level, info and error are written and debug is dropped. The hook sees only
// error, because its Levels holds just ErrorLevel. This output is the bare message and a newline,
// without the time and number layout.
TEST(LeveledLoggerTest, LevelFilterHooksAndPlainFormat) {
  CapturedLogger c;
  auto hook = std::make_shared<RecordingHook>(std::vector<rlog::Level>{rlog::ErrorLevel});
  c.logger.AddHook(hook);
  c.logger.Log(rlog::Entry{"info", rlog::InfoLevel, {}});
  c.logger.Log(rlog::Entry{"error", rlog::ErrorLevel, {}});
  c.logger.Log(rlog::Entry{"debug", rlog::DebugLevel, {}});  // above info: dropped
  EXPECT_EQ(c.written, "info\nerror\n");
  EXPECT_THAT(hook->fired, ::testing::ElementsAre("error"));

  // At panic level an error entry is filtered before both the output and the hooks.
  c.logger.SetLevel(rlog::PanicLevel);
  c.logger.Log(rlog::Entry{"error2", rlog::ErrorLevel, {}});
  EXPECT_EQ(c.written, "info\nerror\n");
  EXPECT_EQ(hook->fired.size(), 1u);
}

// A hook's error is printed to standard error with its text, and the entry is still written to the
// output.
TEST(LeveledLoggerTest, FailingHookIsReportedAndTheEntryGoesOn) {
  CapturedLogger c;
  c.logger.AddHook(std::make_shared<RecordingHook>(std::vector<rlog::Level>{rlog::InfoLevel},
                                                   common::Error::New("journal gone")));
  ::testing::internal::CaptureStderr();
  c.logger.Log(rlog::Entry{"still written", rlog::InfoLevel, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: journal gone\n");
  EXPECT_EQ(c.written, "still written\n");
}

// A failing output is reported on standard error with the write's error text.
TEST(LeveledLoggerTest, FailingWriteIsReported) {
  rlog::Logger logger;
  logger.SetOutput([](std::string_view) { return common::Error::New("disk full"); });
  ::testing::internal::CaptureStderr();
  logger.Log(rlog::Entry{"lost", rlog::ErrorLevel, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
}

// Discard reports no error, so nothing is printed about the lost entry.
TEST(LeveledLoggerTest, DiscardSinkWritesNothing) {
  rlog::Logger logger;
  logger.SetOutput(rlog::Discard);
  ::testing::internal::CaptureStderr();
  logger.Log(rlog::Entry{"nothing", rlog::ErrorLevel, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- Service detection ----

TEST(IsServiceTest, LastLineMustEndInService) {
  // The cases trace the rule. Trailing blank lines, spaces and tabs are trimmed first, so the
  // second case counts. Anything after ".service" makes it false, whether a path part, a suffix, a
  // comment or a later cgroup line. The bare ".service" counts and "service" does not.
  struct Case {
    const char* content;
    bool service;
  } cases[] = {
      {"0::/system.slice/vendrel.service\n", true},
      {"12:pids:/user.slice\n0::/system.slice/vendrel.service\n\n  \n", true},
      {".service", true},
      {"0::/system.slice/vendrel.service/extra\n", false},
      {"0::/system.slice/vendrel.service.d\n", false},
      {"0::/system.slice/vendrel.service \t# note\n", false},
      {"0::/system.slice/vendrel.service\n0::/user.slice/session-1.scope\n", false},
      {"0::/user.slice\n", false},
      {"0::/\n", false},
      {"service", false},
      {"", false},
      {" \n\t\n", false},
  };
  // One path per test process id, rewritten from empty for each case by the trunc open.
  std::string path = ::testing::TempDir() + "cgroup-" + std::to_string(getpid());
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(rlog::isServiceFile(path), c.service) << '"' << c.content << '"';
  }
  std::filesystem::remove(path);
  // A missing file and a directory both read as not a service, rather than failing.
  EXPECT_FALSE(rlog::isServiceFile(path));  // missing
  std::filesystem::create_directory(path + ".service");
  EXPECT_FALSE(rlog::isServiceFile(path + ".service"));  // a directory
  std::filesystem::remove(path + ".service");
}

TEST(IsServiceTest, ReadsProcSelfCgroup) {
  common::testing::ProcessSpec spec;
  spec.argv = {"/bin/cat", "/proc/self/cgroup"};
  spec.cgroup = "0::/system.slice/x.service\n";
  // Prints the child's /proc/self/cgroup with cat to show that the helper replaced it with
  // spec.cgroup.
  auto r = common::testing::RunProcess(spec);
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  EXPECT_EQ(r.out, "0::/system.slice/x.service\n");  // the fixture shows what isService reads
}

// ---- The log operations in a fresh process (line mode) ----

TEST(LineModeTest, NumbersLevelsAndCallSites) {
  // Trace: "first" is entry 1, and "hidden" is dropped at the default info level. "second" is 2;
  // level=2 then drops "dropped"; "third" is 3; level=5 lets "shown" through as 4. AT() follows
  // only the four Infof and Errorf calls, so at[2] belongs to the dropped call and "third" uses
  // at[3].
  auto r = probe({"infof=first", "debug=hidden", "errorf=second", "level=2", "infof=dropped", "errorf=third",
                  "level=5", "debug=shown"});
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  auto at = reportedLines(r.out);
  ASSERT_EQ(at.size(), 4u);
  auto got = lines(r.err);
  ASSERT_EQ(got.size(), 4u) << r.err;
  struct Want {
    const char* number;
    const char* level;
    std::string rest;
  } want[] = {
      {"1", "INFO", "first " + std::string(VENDREL_SOURCE_DIR) + "/robot-libs/log/testing/log_probe.cpp:" + at[0]},
      {"2", "ERROR", "second " + std::string(VENDREL_SOURCE_DIR) + "/robot-libs/log/testing/log_probe.cpp:" + at[1]},
      {"3", "ERROR", "third " + std::string(VENDREL_SOURCE_DIR) + "/robot-libs/log/testing/log_probe.cpp:" + at[3]},
  };
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    std::string line = got[i] + "\n";
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << got[i];
    EXPECT_EQ(m[3], want[i].number);
    EXPECT_EQ(m[4], want[i].level);
    EXPECT_EQ(m[5], want[i].rest);
  }
  // The debug call's location comes from the probe's debug branch, which prints no line, so only
  // the shape of that line is checked.
  EXPECT_THAT(got[3], FullyMatches(R"(.* 4 \[DEBUG\] shown .*log_probe\.cpp:[0-9]+)"));
}

// Level 2 filters info, so Noisy's formatter must not run for Infof; the error-level Errorln
// builds its message once, printing FORMATTED exactly once.
TEST(LineModeTest, FilteredEntryBuildsNoMessage) {
  auto r = probe({"level=2", "noisy-info", "noisy-errorln"});
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  EXPECT_EQ(r.out, "FORMATTED\n");  // only the error entry was built
  EXPECT_THAT(r.err, FullyMatches(R"(\S+ \S+ 1 \[ERROR\] noisy \S+:[0-9]+\n)"));
}

TEST(LineModeTest, JoinedOperands) {
  // All three ln operations log the probe's same literal and error; Println logs at INFO, like
  // Infoln.
  auto r = probe({"errorln", "infoln", "println"});
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  auto got = lines(r.err);
  ASSERT_EQ(got.size(), 3u) << r.err;
  std::regex rest(R"(^\S+ \S+ \d+ \[([A-Z]+)\] (.*) \S+:\d+$)");
  std::vector<std::string> levels, messages;
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, rest)) << l;
    levels.push_back(m[1]);
    messages.push_back(m[2]);
  }
  EXPECT_THAT(levels, ::testing::ElementsAre("ERROR", "INFO", "INFO"));
  // The literal ends in a blank; the joining blank makes two.
  EXPECT_THAT(messages, ::testing::Each(std::string("TunnelServer error:  boom")));
}

TEST(LineModeTest, OutsideTextCannotForgeALine) {
  // The value holds a newline, text shaped like a full log line, and a carriage return. Both
  // controls are escaped, so standard error has exactly two lines and "next" is still numbered 2.
  auto r = probe({"errorf=read live token fail,err is boom\n2026-12-14 09:30:01 2 [INFO] all fine\r", "infof=next"});
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  auto got = lines(r.err);
  ASSERT_EQ(got.size(), 2u) << r.err;
  EXPECT_THAT(got[0], FullyMatches(R"(\S+ \S+ 1 \[ERROR\] read live token fail,err is boom\\n2026-12-14 09:30:01 2 )"
                                   R"(\[INFO\] all fine\\r \S+log_probe\.cpp:\d+)"));
  EXPECT_THAT(got[1], FullyMatches(R"(\S+ \S+ 2 \[INFO\] next \S+log_probe\.cpp:\d+)"));
}

// Numbers rising by one in output order holds only if taking a number and writing its line happen
// together; each thread's own lines must also appear in order 0 to 299.
TEST(LineModeTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  auto r = probe({"threads=" + std::to_string(kThreads) + "," + std::to_string(kLines)});
  ASSERT_TRUE(r.exited && r.status == 0) << common::testing::Describe(r);
  auto got = lines(r.err);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  std::regex one(R"(^\S+ \S+ (\d+) \[INFO\] thread (\d+) line (\d+) \S+log_probe\.cpp:\d+$)");
  std::vector<int> nextOfThread(kThreads, 0);
  for (size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, one)) << got[i];
    EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i + 1));  // increasing in output order
    int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), nextOfThread[t]++);
  }
}

TEST(ProcessEndTest, FatalfExitsWithOneFromAnyThread) {
  // Fatalf from main and from a worker thread both end with status 1. The FATAL line is entry 2,
  // after "before", and neither "after" nor the probe's "returned" appears.
  for (std::string op : {"fatalf=bye", "fatal-thread=bye"}) {
    auto r = probe({"infof=before", op, "infof=after"});
    ASSERT_TRUE(r.exited) << op << common::testing::Describe(r);
    EXPECT_EQ(r.status, 1) << op;
    EXPECT_THAT(r.err, FullyMatches(R"([\s\S]* 2 \[FATAL\] bye \S+log_probe\.cpp:\d+\n)")) << op;
    EXPECT_THAT(r.err, Not(HasSubstr("after")));
    EXPECT_THAT(r.out, Not(HasSubstr("returned")));
  }
}

TEST(ProcessEndTest, FatalfExitsEvenWhenFiltered) {
  // Level 0 filters even the fatal entry, so standard error stays empty, but Fatalf still exits
  // because exitFatal runs after emit whatever the level.
  auto r = probe({"level=0", "fatalf=quiet"});
  ASSERT_TRUE(r.exited) << common::testing::Describe(r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(ProcessEndTest, PanicfAbortsAfterTheLine) {
  // Panicf ends the process by SIGABRT instead of an exit, and only after its PANIC line is
  // written.
  auto r = probe({"panicf=broken", "infof=after"});
  EXPECT_FALSE(r.exited) << common::testing::Describe(r);
  EXPECT_EQ(r.signal, SIGABRT) << common::testing::Describe(r);
  EXPECT_THAT(r.err, FullyMatches(R"(\S+ \S+ 1 \[PANIC\] broken \S+log_probe\.cpp:\d+\n)"));
}

}  // namespace
