/*
 * Tests the configuration loader, its log line, the log-level choice and the command-line parser
 * through their public functions. Sample files come from the source tree under
 * `VENDREL_SOURCE_DIR`. Table-driven cases compare exact values or error substrings. The one test
 * that writes `globalConfig` resets it at its end, so later tests see zero values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "robot-libs/log/log.h"
#include "vendrel/conf/conf.h"
#include "vendrel/conf/flags.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A missing file yields an empty string. The first test asserts the sample is non-empty, because
// empty text would decode to zeros without error.
std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(VENDREL_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- The configuration file ----

TEST(LoadRunConfigTest, SampleFileHasEveryKey) {
  conf::RunConfig c;
  std::string sample = readSource("conf/conf");
  ASSERT_FALSE(sample.empty());
  // An empty Error converts to false, so ASSERT_FALSE means the load succeeded.
  ASSERT_FALSE(conf::LoadRunConfig(sample, c));
  EXPECT_EQ(c.Server.RunMode, "debug");
  EXPECT_EQ(c.Server.ServerAddr, "127.0.0.1:50051");
  EXPECT_EQ(c.Server.LiveTopic, "/camera/h26x");
  EXPECT_EQ(c.Server.CheckInterval, 30);
  EXPECT_EQ(c.Server.KeepTime, 60);
  EXPECT_EQ(c.Server.WatchInterval, 10);
  EXPECT_EQ(c.Database.Password, "change-me");
  // Each key must appear at two-space indentation in the sample, so the shipped file lists every
  // field of both sections.
  for (const char* key : {"RunMode", "ServerAddr", "ProxyAddr", "OtaAddr", "MockAuth", "HeapSize",
                          "SyncTaskInterval", "SyncTaskRecordInterval", "NeedSyncCloud", "Width", "OTACronInterval",
                          "NeedCallOTA", "SyncTaskMapDataInterval", "SelfCleanInterval", "CheckInterval", "KeepTime",
                          "WatchInterval", "LiveTopic", "Type", "User", "Password", "Host", "Name"}) {
    EXPECT_THAT(sample, HasSubstr(std::string("\n  ") + key + ":")) << key;
  }
}

TEST(LoadRunConfigTest, EveryTypeConverts) {
  conf::RunConfig c;
  // One input covers every conversion: hex, INT64_MAX, null, quoted text containing a colon, and
  // unknown keys at section and root level.
  ASSERT_FALSE(conf::LoadRunConfig(R"(
Server:
  RunMode: Debug
  ServerAddr: 8080
  ProxyAddr: "quoted: text"
  MockAuth: -3
  HeapSize: 0x10
  Width: 1.5
  SelfCleanInterval: 9223372036854775807
  LiveTopic: ~
  Unknown: [1, 2]
Database:
  Password: 'p@ss: word'
Other: {a: b}
)",
                                   c));
  EXPECT_EQ(c.Server.RunMode, "Debug");
  EXPECT_EQ(c.Server.ServerAddr, "8080");  // any scalar is a text
  EXPECT_EQ(c.Server.ProxyAddr, "quoted: text");
  EXPECT_EQ(c.Server.MockAuth, -3);
  // `0x10` is an integer under yaml-cpp's rules and reads as 16.
  EXPECT_EQ(c.Server.HeapSize, 16);
  EXPECT_EQ(c.Server.Width, 1.5);
  EXPECT_EQ(c.Server.SelfCleanInterval, INT64_MAX);
  // `~` is null, which resets the string to empty.
  EXPECT_EQ(c.Server.LiveTopic, "");
  EXPECT_EQ(c.Database.Password, "p@ss: word");
}

TEST(LoadRunConfigTest, EmptyAbsentAndOtherCaseKeysStayZero) {
  // Each case must load without error and leave fields zero. The cases are empty text, a lone
  // comment, a null root, null sections, and keys in other letter cases, which never match.
  for (const char* yaml : {"", "# only a comment\n", "~\n", "Server:\nDatabase:\n",
                           "server:\n  runmode: debug\n  KeepTime: 5\nSERVER:\n  RunMode: debug\n",
                           "Server:\n  runmode: debug\n  keeptime: 5\n"}) {
    conf::RunConfig c;
    EXPECT_FALSE(conf::LoadRunConfig(yaml, c)) << yaml;
    EXPECT_EQ(c.Server.RunMode, "") << yaml;
    EXPECT_EQ(c.Server.KeepTime, 0) << yaml;
    EXPECT_EQ(c.Server.ServerAddr, "") << yaml;
  }
}

TEST(LoadRunConfigTest, ValuesOfTheWrongTypeFail) {
  // Reasons cover both error sources. Decode mismatches carry their dotted key path, while parse
  // errors only promise "yaml: line".
  struct Case {
    const char* yaml;
    const char* reason;
  } cases[] = {
      {"Server:\n  KeepTime: soon\n", "line 2: cannot unmarshal `soon` into int64 (key Server.KeepTime)"},
      {"Server:\n  HeapSize: big\n", "cannot unmarshal `big` into int64 (key Server.HeapSize)"},  // not read, still typed
      {"Server:\n  MockAuth: 1.5\n", "into int64"},
      {"Server:\n  NeedCallOTA: 99999999999999999999\n", "into int64"},
      {"Server:\n  Width: wide\n", "into float64 (key Server.Width)"},
      {"Server:\n  RunMode: [debug]\n", "cannot unmarshal a sequence into string (key Server.RunMode)"},
      {"Server: 5\n", "cannot unmarshal `5` into ServerConfig (key Server)"},
      {"Database:\n  - a\n", "cannot unmarshal a sequence into DatabaseConfig"},
      {"just text\n", "cannot unmarshal `just text` into RunConfig"},
      {"Server: [\n", "yaml: line"},
      {"Server:\n  RunMode: a\n   bad: indent\n", "yaml: line"},
  };
  // Every failure, from parse or decode, must start with "yaml: "; the reason is matched as a
  // substring.
  for (const auto& c : cases) {
    conf::RunConfig rc;
    common::Error err = conf::LoadRunConfig(c.yaml, rc);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_THAT(err.text(), StartsWith("yaml: ")) << c.yaml;
    EXPECT_THAT(err.text(), HasSubstr(c.reason)) << c.yaml;
  }
}

// ---- The endpoints file ----

TEST(LoadEnvsConfigTest, SampleFile) {
  conf::EnvsConfig e;
  // Only the values asserted here are pinned, so the sample's other fields may change freely.
  ASSERT_FALSE(conf::LoadEnvsConfig(readSource("conf/envs-config.yaml"), e));
  EXPECT_EQ(e.ApiServer.Addr.Url, "127.0.0.1:50071");
  EXPECT_TRUE(e.ApiServer.Addr.IsSecure);
  EXPECT_EQ(e.GormServer.Addr.Url, "127.0.0.1:50072");
  EXPECT_FALSE(e.GormServer.Addr.IsSecure);
  EXPECT_EQ(e.Tunnel.Addr.Url, "127.0.0.1:50073");
}

TEST(LoadEnvsConfigTest, BooleansAndErrors) {
  conf::EnvsConfig e;
  // `yes` counts as true under YAML 1.1 booleans. `Tunnel:` with no value leaves that endpoint
  // empty.
  ASSERT_FALSE(conf::LoadEnvsConfig("GormServer:\n  Addr:\n    Url: a:1\n    IsSecure: yes\nTunnel:\n", e));
  EXPECT_TRUE(e.GormServer.Addr.IsSecure);
  EXPECT_EQ(e.Tunnel.Addr.Url, "");
  common::Error err = conf::LoadEnvsConfig("GormServer:\n  Addr:\n    IsSecure: maybe\n", e);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("cannot unmarshal `maybe` into bool (key GormServer.Addr.IsSecure)"));
  EXPECT_TRUE(conf::LoadEnvsConfig("Tunnel:\n  Addr: 127.0.0.1:1\n", e));  // Addr is a mapping
}

// ---- The configuration log line ----

TEST(ConfigTextTest, AllValuesInOrderPasswordMasked) {
  // Only a few fields are set, so the expected line also pins every unset default and its
  // position.
  conf::Config c;
  c.RunConfig.Server.RunMode = "debug";
  c.RunConfig.Server.ServerAddr = "127.0.0.1:50051";
  c.RunConfig.Server.Width = 2.5;
  c.RunConfig.Server.KeepTime = 60;
  // The newline must come out escaped so the entry stays on one line.
  c.RunConfig.Server.LiveTopic = "/cam\n";
  c.RunConfig.Database.User = "vendrel";
  c.RunConfig.Database.Password = "Zq9-secret";
  c.EnvsConfig.GormServer.Addr = {"127.0.0.1:50072", true};
  std::string text = conf::ConfigText(c);
  EXPECT_EQ(text,
            "{RunConfig:{Server:{RunMode:\"debug\" ServerAddr:\"127.0.0.1:50051\" ProxyAddr:\"\" OtaAddr:\"\" "
            "MockAuth:0 HeapSize:0 SyncTaskInterval:0 SyncTaskRecordInterval:0 NeedSyncCloud:0 Width:2.5 "
            "OTACronInterval:0 NeedCallOTA:0 SyncTaskMapDataInterval:0 SelfCleanInterval:0 CheckInterval:0 "
            "KeepTime:60 WatchInterval:0 LiveTopic:\"/cam\\n\"} "
            "Database:{Type:\"\" User:\"vendrel\" Password:\"******\" Host:\"\" Name:\"\"}} "
            "EnvsConfig:{ApiServer:{Addr:{Url:\"\" IsSecure:false}} "
            "GormServer:{Addr:{Url:\"127.0.0.1:50072\" IsSecure:true}} Tunnel:{Addr:{Url:\"\" IsSecure:false}}}}");
  // None of the password's first three characters may appear anywhere in the line, which also
  // rules out partial masking.
  for (char ch : std::string("Zq9")) EXPECT_EQ(text.find(ch), std::string::npos) << ch;
}

// ---- Log level ----

TEST(LogLevelTest, DebugInAnyLetterCase) {
  // Cases cover letter case, near misses by length or a leading space, empty and other modes, and
  // a non-ASCII value.
  struct Case {
    const char* mode;
    rlog::Level level;
  } cases[] = {{"debug", rlog::DebugLevel},  {"DEBUG", rlog::DebugLevel}, {"Debug", rlog::DebugLevel},
               {"dEbUg", rlog::DebugLevel},  {"debugging", rlog::InfoLevel}, {" debug", rlog::InfoLevel},
               {"", rlog::InfoLevel},        {"info", rlog::InfoLevel},   {"trace", rlog::InfoLevel},
               {"debu\xC4\x9F", rlog::InfoLevel}};
  for (const auto& c : cases) EXPECT_EQ(conf::LevelFromRunMode(c.mode), c.level) << c.mode;
}

TEST(LogLevelTest, SetLogLevelSetsTheProcessLogger) {
  conf::globalConfig.RunConfig.Server.RunMode = "Debug";
  conf::SetLogLevel();
  EXPECT_EQ(rlog::GetLogger().GetLevel(), rlog::DebugLevel);
  conf::globalConfig.RunConfig.Server.RunMode = "production";
  conf::SetLogLevel();
  EXPECT_EQ(rlog::GetLogger().GetLevel(), rlog::InfoLevel);
  // Resets the global so later tests start from zero values.
  conf::globalConfig = conf::Config{};
}

// ---- Command line ----

const std::string kUsage = "Usage of ./vendrel:\n  -c file\n    \tset configuration file (default \"./conf/conf\")\n";

// Each case gets a program name prefixed, must not exit, and must yield the given file.
TEST(CommandLineTest, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {{}, "./conf/conf"},
      {{"-c", "a.yaml"}, "a.yaml"},
      {{"--c", "a.yaml"}, "a.yaml"},
      {{"-c=a.yaml"}, "a.yaml"},
      {{"--c=a=b"}, "a=b"},
      {{"-c="}, ""},
      {{"-c", "-x"}, "-x"},  // the next argument is the value, whatever it looks like
      {{"-c", "a", "-c", "b"}, "b"},
      {{"-c", "a", "rest", "-c", "b"}, "a"},  // stops at the first non-option
      {{"-c", "a", "-", "-x"}, "a"},
      {{"-c", "a", "--", "-c", "b"}, "a"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "./vendrel");
    auto parsed = conf::ParseCommandLine(args);
    EXPECT_FALSE(parsed.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.line.ConfigFile, c.file) << ::testing::PrintToString(c.args);
  }
}

// Help exits 0 with only the usage. Errors exit 2 with the complaint before the usage, naming the
// flag with one dash even when it was given with two.
TEST(CommandLineTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-h=yes"}, 0, kUsage},
      {{"-c", "a", "-h"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--config=a"}, 2, "flag provided but not defined: -config\n" + kUsage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + kUsage},
      {{"--c"}, 2, "flag needs an argument: -c\n" + kUsage},
      {{"---c", "a"}, 2, "bad flag syntax: ---c\n" + kUsage},
      {{"-=a"}, 2, "bad flag syntax: -=a\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "./vendrel");
    auto parsed = conf::ParseCommandLine(args);
    EXPECT_TRUE(parsed.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.exitCode, c.exitCode) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.output, c.output) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
