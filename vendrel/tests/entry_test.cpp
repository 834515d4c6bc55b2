// Start-up of the built service: command line, both configuration files,
// the configuration log line, and how failures end the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "common/testing/files.h"
#include "vendrel/testing/vendrel_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Log lines about loading configuration carry this path in their file field, as the checks below
// expect.
const std::string kConfSource = VENDREL_SOURCE_DIR "/vendrel/conf/conf.cpp";

// Every Server field has a distinct value so the configuration line can be checked field by field.
// ProxyAddr is left out so that it prints as an empty string.
const std::string kConf = R"(Server:
  RunMode: debug
  ServerAddr: 127.0.0.1:50051
  OtaAddr: 127.0.0.1:50060
  HeapSize: 7
  Width: 1.25
  CheckInterval: 30
  KeepTime: 60
  WatchInterval: 10
  LiveTopic: /camera/h26x
Database:
  Type: mysql
  User: vendrel
  Password: Qx7-hunter
  Host: 127.0.0.1:3306
  Name: vendrel
)";

struct Line {
  std::string number, level, message, file, line;
};

// Splits standard error into log lines of the long layout; fails the test on
// any other line.
std::vector<Line> logLines(const std::string& err) {
  // The line has a timestamp, an optional fraction that has no trailing zero, a sequence number, a
  // bracketed level, the message, then file:line. The greedy message group leaves the last
  // space-free file:digits token as the location, so "... 2 [INFO] Use config file /t/conf
  // /s/c.cpp:9" gives the message "Use config file /t/conf".
  static const std::regex layout(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? (\d+) \[([A-Z]+)\] (.*) (\S+):(\d+)$)");
  std::vector<Line> out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, layout)) << "not a log line: " << l;
    // A line that does not match is reported by the EXPECT above and skipped, so callers still get
    // the lines that matched. m[1], the fraction, is dropped.
    if (!m.empty()) out.push_back({m[2], m[3], m[4], m[5], m[6]});
  }
  return out;
}

std::vector<std::string> messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back("[" + l.level + "] " + l.message);
  return out;
}

// Runs until the configuration line shows (later stages may keep the process
// running) or the process ends.
common::testing::ProcessResult runUntilConfigured(common::testing::ProcessSpec spec) {
  // The leading space matches the EnvsConfig field, which is printed after RunConfig, so the run
  // stops once the whole configuration has been logged.
  spec.stopWhen = " EnvsConfig:{";
  return common::testing::RunProcess(spec);
}

// ---- Command line ----

TEST(EntryTest, HelpAndCommandLineErrors) {
  // The default -c value, ./conf/conf, shows in the usage text.
  std::string usage = "Usage of " + vendreltest::VendrelBinary() +
                      ":\n  -c file\n    \tset configuration file (default \"./conf/conf\")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-c", "conf", "--config", "x"}, 2, "flag provided but not defined: -config\n" + usage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + usage},
  };
  // Each case starts its own process. -h and --help exit 0 and the other errors exit 2. --config
  // is reported as -config, so a double dash is read as a single one.
  for (const auto& c : cases) {
    auto r = common::testing::RunProcess(vendreltest::VendrelSpec(c.args));
    ASSERT_TRUE(r.exited) << common::testing::Describe(r);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);  // nothing logged, no file read
    EXPECT_EQ(r.out, "");
  }
}

// ---- The configuration file ----

TEST(EntryTest, MissingConfigFileEndsWithStatusOne) {
  common::testing::TempDir dir;
  // The path is in a fresh temporary directory, so it does not exist. The endpoints file is
  // provided so that only the configuration file can fail.
  std::string path = dir.path() + "/absent.yaml";
  auto spec = vendreltest::VendrelSpec({"-c", path});
  vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints());
  auto r = common::testing::RunProcess(spec);
  ASSERT_TRUE(r.exited) << common::testing::Describe(r);
  EXPECT_EQ(r.status, 1);
  auto lines = logLines(r.err);
  // Exactly two lines: sequence numbers start at 1, and the FATAL read error ends the process with
  // nothing logged about endpoints.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].number, "1");
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "Use config file " + path);
  EXPECT_EQ(lines[0].file, kConfSource);
  EXPECT_EQ(lines[1].number, "2");
  EXPECT_EQ(lines[1].level, "FATAL");
  EXPECT_EQ(lines[1].message, "read config file fail :open " + path + ": No such file or directory");
  EXPECT_EQ(lines[1].file, kConfSource);
}

TEST(EntryTest, DefaultConfigFileIsRelativeToTheWorkingDirectory) {
  common::testing::TempDir dir;
  auto spec = vendreltest::VendrelSpec({});
  // With no -c, the relative default path resolves against this working directory.
  spec.cwd = dir.path();
  vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints());
  auto r = common::testing::RunProcess(spec);
  ASSERT_TRUE(r.exited && r.status == 1) << common::testing::Describe(r);
  EXPECT_THAT(messages(logLines(r.err)),
              ::testing::ElementsAre("[INFO] Use config file ./conf/conf",
                                     "[FATAL] read config file fail :open ./conf/conf: No such file or directory"));

  // The same spec is run again, and now it loads the file, which shows that the path is taken
  // relative to the working directory.
  dir.Write("conf/conf", kConf);
  r = runUntilConfigured(spec);
  EXPECT_THAT(r.err, HasSubstr("ServerAddr:\"127.0.0.1:50051\"")) << common::testing::Describe(r);
}

TEST(EntryTest, ConfigFileThatDoesNotLoadEndsWithStatusOne) {
  struct Case {
    const char* conf;
    const char* reason;
  } cases[] = {
      {"Server: [\n", "unmarshal config file fail :yaml: line 2: "},
      {"Server:\n  KeepTime: soon\n", "unmarshal config file fail :yaml: line 2: cannot unmarshal `soon` into int64"},
      {"Server:\n  HeapSize: lots\n", "unmarshal config file fail :yaml: line 2: cannot unmarshal `lots` into int64"},
      {"- a list\n", "unmarshal config file fail :yaml: line 1: cannot unmarshal a sequence into RunConfig"},
  };
  for (const auto& c : cases) {
    common::testing::TempDir dir;
    auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", c.conf)});
    vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints());
    auto r = common::testing::RunProcess(spec);
    ASSERT_TRUE(r.exited) << common::testing::Describe(r);
    EXPECT_EQ(r.status, 1) << c.conf;
    auto lines = logLines(r.err);
    // The first line is the "Use config file" line, the second is the FATAL error, and nothing
    // follows.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[1].level, "FATAL");
    EXPECT_THAT(lines[1].message, ::testing::StartsWith(c.reason));
  }
}

TEST(EntryTest, ConfigurationLineShowsEverythingButThePassword) {
  common::testing::TempDir dir;
  // Given twice, the last -c wins.
  auto spec = vendreltest::VendrelSpec({"-c", dir.Write("other", "Server:\n  RunMode: info\n"), "--c",
                                        dir.Write("conf", kConf)});
  vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(1, 2, 3));
  auto r = runUntilConfigured(spec);
  // The process may still be running when the stop text appears, so only a nonzero exit counts as
  // failure.
  EXPECT_FALSE(r.exited && r.status != 0) << common::testing::Describe(r);
  auto lines = logLines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].message, "Use config file " + dir.path() + "/conf");
  EXPECT_EQ(lines[1].number, "2");  // no error line: the first endpoints path exists
  EXPECT_EQ(lines[1].level, "INFO");
  EXPECT_EQ(lines[1].file, kConfSource);
  // The line is checked in parts. A trailing space after HeapSize and Width keeps 7 and 1.25 from
  // matching as prefixes of longer values. Password prints as six asterisks.
  const std::string& config = lines[1].message;
  for (const char* part :
       {"{RunConfig:{Server:{RunMode:\"debug\" ServerAddr:\"127.0.0.1:50051\" ProxyAddr:\"\" OtaAddr:\"127.0.0.1:50060\"",
        "HeapSize:7 ", "Width:1.25 ", "CheckInterval:30 KeepTime:60 WatchInterval:10 LiveTopic:\"/camera/h26x\"}",
        "Database:{Type:\"mysql\" User:\"vendrel\" Password:\"******\" Host:\"127.0.0.1:3306\" Name:\"vendrel\"}}",
        "EnvsConfig:{ApiServer:{Addr:{Url:\"127.0.0.1:1\" IsSecure:true}} "
        "GormServer:{Addr:{Url:\"127.0.0.1:2\" IsSecure:false}} Tunnel:{Addr:{Url:\"127.0.0.1:3\" IsSecure:true}}}}"}) {
    EXPECT_THAT(config, HasSubstr(part));
  }
  EXPECT_THAT(r.err, Not(HasSubstr("Qx7")));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter")));
}

TEST(EntryTest, EmptyConfigFileLoadsAsZeros) {
  common::testing::TempDir dir;
  auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", "")});
  // Both files are present but empty, so loading succeeds with every field at its zero value:
  // empty strings and false.
  vendreltest::PutEndpoints(spec, "");
  auto r = runUntilConfigured(spec);
  EXPECT_THAT(r.err, HasSubstr("{RunConfig:{Server:{RunMode:\"\" ServerAddr:\"\" ")) << common::testing::Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Password:\"\""));
  EXPECT_THAT(r.err, HasSubstr("Tunnel:{Addr:{Url:\"\" IsSecure:false}}}}"));
}

// ---- The endpoints file ----

TEST(EntryTest, EndpointsFileChoice) {
  // This is logged at ERROR when stat on the first endpoints path reports it missing. The service
  // then reads the fallback path.
  const std::string notExist =
      "[ERROR] envs config file is not exist, use default envs config TEST :stat "
      "/opt/kelvanor/envs_config/domain-name.yaml: No such file or directory";
  struct Case {
    const char* name;
    std::function<void(common::testing::ProcessSpec&)> arrange;
    int status;  // -1: loads (and goes on)
    std::vector<std::string> lines;  // after "Use config file"
  } cases[] = {
      {"fallback used when the first is absent",
       [](common::testing::ProcessSpec& s) { vendreltest::PutDefaultEndpoints(s, vendreltest::SampleEndpoints(4, 5, 6)); },
       -1,
       {notExist, "Url:\"127.0.0.1:4\""}},
      {"first wins over the fallback",
       [](common::testing::ProcessSpec& s) {
         vendreltest::PutEndpoints(s, vendreltest::SampleEndpoints(1, 2, 3));
         vendreltest::PutDefaultEndpoints(s, vendreltest::SampleEndpoints(4, 5, 6));
       },
       -1,
       {"Url:\"127.0.0.1:1\""}},
      {"neither exists", [](common::testing::ProcessSpec&) {}, 1,
       {notExist,
        "[FATAL] read envs config file fail :open /opt/ros/humble/share/vendrel/conf/envs-config.yaml: No such "
        "file or directory"}},
      {"first exists but cannot be read: the fallback is not tried",
       [](common::testing::ProcessSpec& s) {
         // A directory at the file's own path passes stat, so the first path is chosen and the
         // read fails instead of falling back.
         s.dirs.push_back(vendreltest::kEndpointsPath);
         vendreltest::PutDefaultEndpoints(s, vendreltest::SampleEndpoints(4, 5, 6));
       },
       1,
       {"[FATAL] read envs config file fail :read /opt/kelvanor/envs_config/domain-name.yaml: Is a directory"}},
      {"status fails for another reason: the first path is still chosen",
       [](common::testing::ProcessSpec& s) {
         // A regular file named envs_config makes stat fail with "Not a directory" instead of "No
         // such file". The first path is still used, its open fails, and no "not exist" line is
         // logged.
         s.dirs.push_back("/opt/kelvanor");
         s.files.emplace_back("/opt/kelvanor/envs_config", "a file, not a directory");
         vendreltest::PutDefaultEndpoints(s, vendreltest::SampleEndpoints(4, 5, 6));
       },
       1,
       {"[FATAL] read envs config file fail :open /opt/kelvanor/envs_config/domain-name.yaml: Not a directory"}},
      {"malformed", [](common::testing::ProcessSpec& s) { vendreltest::PutEndpoints(s, "Tunnel:\n  Addr:\n    IsSecure: sure\n"); },
       1,
       {"[FATAL] unmarshal envs config file fail :yaml: line 3: cannot unmarshal `sure` into bool (key "
        "Tunnel.Addr.IsSecure)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::TempDir dir;
    auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", kConf)});
    c.arrange(spec);
    // Cases that load may keep running, so they stop at the configuration line. Failing cases run
    // until the process exits.
    auto r = c.status < 0 ? runUntilConfigured(spec) : common::testing::RunProcess(spec);
    if (c.status >= 0) {
      ASSERT_TRUE(r.exited) << common::testing::Describe(r);
      EXPECT_EQ(r.status, c.status);
    }
    auto got = messages(logLines(r.err));
    ASSERT_GE(got.size(), c.lines.size() + 1) << r.err;
    // got[0] is the "Use config file" line, so the expected lines are compared from index 1, each
    // as a substring.
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_THAT(got[i + 1], HasSubstr(c.lines[i]));
    if (c.status >= 0) {
      // In failing cases the FATAL line must be the last line. Cases that load may log more after
      // the configuration line.
      EXPECT_EQ(got.size(), c.lines.size() + 1) << r.err;
    }
  }
}

}  // namespace
