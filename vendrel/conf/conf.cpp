/*
 * Turns the two YAML files into `globalConfig` and prints the result back as one log line. Each
 * struct field gets a decoder closure bound to it by reference, and field tables pair exact key
 * names with those decoders. `mapping` walks a YAML mapping, sends each known key to its decoder
 * and builds a dotted key path into any error. `load` parses the text and runs the top-level
 * table. `SetConfig` reads both files and decodes them into a local `Config`, then moves that into
 * `globalConfig`, while `SetLogLevel` separately derives the log level from RunMode.
 */
#include "vendrel/conf/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "robot-libs/log/log.h"

namespace conf {

// Zero-valued until assigned. `SetConfig` assigns it whole, and only after both files have
// decoded.
Config globalConfig;

namespace {

// ---- YAML decoding ----

// Decodes one value node into its field; "" on success, else the reason.
using FieldDecoder = std::function<std::string(const YAML::Node&)>;
using FieldTable = std::vector<std::pair<std::string_view, FieldDecoder>>;

std::string cannot(const YAML::Node& n, std::string_view into) {
  std::string what = n.IsScalar() ? "`" + n.Scalar() + "`" : n.IsSequence() ? "a sequence" : "a mapping";
  return common::Sprintf("line %d: cannot unmarshal %s into %s", n.Mark().line + 1, what, into);
}

// A scalar converted with yaml-cpp's rules (YAML 1.1 numbers and booleans);
// an empty value (null) leaves the zero value.
template <class T>
FieldDecoder scalar(T& field, std::string_view typeName) {
  // The closure holds a reference to the field, so the target struct must outlive every call.
  // `section` rebuilds the tables for each decode, so this holds during a load.
  return [&field, typeName](const YAML::Node& n) -> std::string {
    if (n.IsNull()) {
      field = T{};
      return "";
    }
    // Sequences and mappings are rejected before any conversion. A string field takes any scalar
    // as its raw text, so `8080` becomes "8080".
    if (!n.IsScalar()) return cannot(n, typeName);
    if constexpr (std::is_same_v<T, std::string>) {
      field = n.Scalar();
    } else {
      // yaml-cpp throws on text it cannot convert, such as `1.5` or twenty nines into int64. The
      // field is then left as it was.
      try {
        field = n.as<T>();
      } catch (const YAML::Exception&) {
        return cannot(n, typeName);
      }
    }
    return "";
  };
}

// These names appear only in error text, for example "cannot unmarshal `soon` into int64".
FieldDecoder text(std::string& f) { return scalar(f, "string"); }
FieldDecoder integer(int64_t& f) { return scalar(f, "int64"); }
FieldDecoder floating(double& f) { return scalar(f, "float64"); }
FieldDecoder boolean(bool& f) { return scalar(f, "bool"); }

// A mapping decoded through `fields`: exact key match, unknown keys skipped,
// absent keys untouched; null is an empty mapping.
std::string mapping(const YAML::Node& n, std::string_view typeName, const FieldTable& fields) {
  // An undefined or null node decodes as an empty mapping and changes nothing. This covers an
  // empty file, a lone `~`, or `Server:` with no value.
  if (!n.IsDefined() || n.IsNull()) return "";
  if (!n.IsMap()) return cannot(n, typeName);
  for (const auto& kv : n) {
    // A non-scalar key can never equal a field name, so it is skipped like an unknown key.
    if (!kv.first.IsScalar()) continue;
    // Keys compare byte for byte, so `server` or `SERVER` never reach the `Server` entry.
    for (const auto& [key, decode] : fields) {
      if (kv.first.Scalar() != key) continue;
      std::string err = decode(kv.second);
      if (err.empty()) continue;
      // Name the failing key by its path: "(key Server.KeepTime)".
      size_t inner = err.rfind(" (key ");
      // The innermost failure has no key part yet, so the first level appends " (key KeepTime)".
      // Each outer level then inserts its own key right after " (key ", which is 6 characters
      // long, giving "(key Server.KeepTime)".
      if (inner == std::string::npos) return err + " (key " + std::string(key) + ")";
      return err.insert(inner + 6, std::string(key) + ".");
    }
  }
  return "";
}

// The table is built inside the closure at decode time, so its decoders bind to the target fields
// captured by `fields`.
FieldDecoder section(std::string_view typeName, std::function<FieldTable()> fields) {
  return [typeName, fields](const YAML::Node& n) { return mapping(n, typeName, fields()); };
}

FieldDecoder endpoint(GrpcEndpoint& e) {
  return section("GrpcEndpoint", [&e] { return FieldTable{{"Url", text(e.Url)}, {"IsSecure", boolean(e.IsSecure)}}; });
}

// Every ServerConfig field has an entry, so a badly typed value fails the load even under a key
// nothing reads.
FieldTable serverFields(ServerConfig& s) {
  return {
      {"RunMode", text(s.RunMode)},
      {"ServerAddr", text(s.ServerAddr)},
      {"ProxyAddr", text(s.ProxyAddr)},
      {"OtaAddr", text(s.OtaAddr)},
      {"MockAuth", integer(s.MockAuth)},
      {"HeapSize", integer(s.HeapSize)},
      {"SyncTaskInterval", integer(s.SyncTaskInterval)},
      {"SyncTaskRecordInterval", integer(s.SyncTaskRecordInterval)},
      {"NeedSyncCloud", integer(s.NeedSyncCloud)},
      {"Width", floating(s.Width)},
      {"OTACronInterval", integer(s.OTACronInterval)},
      {"NeedCallOTA", integer(s.NeedCallOTA)},
      {"SyncTaskMapDataInterval", integer(s.SyncTaskMapDataInterval)},
      {"SelfCleanInterval", integer(s.SelfCleanInterval)},
      {"CheckInterval", integer(s.CheckInterval)},
      {"KeepTime", integer(s.KeepTime)},
      {"WatchInterval", integer(s.WatchInterval)},
      {"LiveTopic", text(s.LiveTopic)},
  };
}

// The password decodes like any text; only ConfigText masks it.
FieldTable databaseFields(DatabaseConfig& d) {
  return {
      {"Type", text(d.Type)}, {"User", text(d.User)}, {"Password", text(d.Password)},
      {"Host", text(d.Host)}, {"Name", text(d.Name)},
  };
}

// Parse and decode failures both get the "yaml: " prefix. The parse error's mark line is
// zero-based, hence the +1.
common::Error load(std::string_view yaml, std::string_view typeName, const FieldTable& fields) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return common::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  std::string err = mapping(root, typeName, fields);
  if (!err.empty()) return common::Errorf("yaml: %s", err);
  return {};
}

// ---- Files ----

common::Result<std::string> readFile(const std::string& path) {
  // Reads the whole file in 64 KiB chunks. O_CLOEXEC keeps the descriptor out of any child process
  // started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Errorf("open %s: %s", path, std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return common::Errorf("read %s: %s", path, std::strerror(e));
    }
    // Zero bytes is end of file. An empty file yields an empty string, which decodes to all-zero
    // values without error.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Quoting escapes control characters, so a topic "/cam\n" prints with a backslash and the log line
// stays one line.
std::string quoted(const std::string& s) { return common::Sprintf("%q", s); }

std::string endpointText(const GrpcEndpoint& e) {
  return "{Addr:{Url:" + quoted(e.Url) + " IsSecure:" + (e.IsSecure ? "true" : "false") + "}}";
}

}  // namespace

// Only `Server` and `Database` are known at the root; any other root key is ignored.
common::Error LoadRunConfig(std::string_view yaml, RunConfig& out) {
  return load(yaml, "RunConfig",
              {{"Server", section("ServerConfig", [&out] { return serverFields(out.Server); })},
               {"Database", section("DatabaseConfig", [&out] { return databaseFields(out.Database); })}});
}

// Section names serve as type names in errors, and keys chain into paths such as "(key
// GormServer.Addr.IsSecure)".
common::Error LoadEnvsConfig(std::string_view yaml, EnvsConfig& out) {
  return load(yaml, "EnvsConfig",
              {{"ApiServer", section("ApiServer", [&out] { return FieldTable{{"Addr", endpoint(out.ApiServer.Addr)}}; })},
               {"GormServer",
                section("GormServer", [&out] { return FieldTable{{"Addr", endpoint(out.GormServer.Addr)}}; })},
               {"Tunnel", section("Tunnel", [&out] { return FieldTable{{"Addr", endpoint(out.Tunnel.Addr)}}; })}});
}

// Fields print in declaration order: integers with %d, Width with %v and texts quoted.
std::string ConfigText(const Config& c) {
  const ServerConfig& s = c.RunConfig.Server;
  const DatabaseConfig& d = c.RunConfig.Database;
  const EnvsConfig& e = c.EnvsConfig;
  std::string server = common::Sprintf(
      "{RunMode:%s ServerAddr:%s ProxyAddr:%s OtaAddr:%s MockAuth:%d HeapSize:%d SyncTaskInterval:%d "
      "SyncTaskRecordInterval:%d NeedSyncCloud:%d Width:%v OTACronInterval:%d NeedCallOTA:%d "
      "SyncTaskMapDataInterval:%d SelfCleanInterval:%d CheckInterval:%d KeepTime:%d WatchInterval:%d LiveTopic:%s}",
      quoted(s.RunMode), quoted(s.ServerAddr), quoted(s.ProxyAddr), quoted(s.OtaAddr), s.MockAuth, s.HeapSize,
      s.SyncTaskInterval, s.SyncTaskRecordInterval, s.NeedSyncCloud, s.Width, s.OTACronInterval, s.NeedCallOTA,
      s.SyncTaskMapDataInterval, s.SelfCleanInterval, s.CheckInterval, s.KeepTime, s.WatchInterval,
      quoted(s.LiveTopic));
  // The mask has a fixed length, so not even the password's length shows.
  std::string database = "{Type:" + quoted(d.Type) + " User:" + quoted(d.User) +
                         " Password:" + (d.Password.empty() ? "\"\"" : "\"******\"") + " Host:" + quoted(d.Host) +
                         " Name:" + quoted(d.Name) + "}";
  return "{RunConfig:{Server:" + server + " Database:" + database + "} EnvsConfig:{ApiServer:" +
         endpointText(e.ApiServer.Addr) + " GormServer:" + endpointText(e.GormServer.Addr) +
         " Tunnel:" + endpointText(e.Tunnel.Addr) + "}}";
}

rlog::Level LevelFromRunMode(std::string_view runMode) {
  // No non-ASCII letter folds to one of "debug", so ASCII folding equals
  // Unicode simple folding here.
  constexpr std::string_view kDebug = "debug";
  // The length check rejects "debugging" or " debug" before any letter is compared.
  if (runMode.size() != kDebug.size()) return rlog::InfoLevel;
  for (size_t i = 0; i < kDebug.size(); ++i) {
    char c = runMode[i];
    // Only ASCII capitals are folded. Any other byte, including a non-ASCII one, compares as is
    // and mismatches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDebug[i]) return rlog::InfoLevel;
  }
  return rlog::DebugLevel;
}

// Reads `globalConfig`, so a call before `SetConfig` sees an empty RunMode and selects info.
void SetLogLevel() { rlog::GetLogger().SetLevel(LevelFromRunMode(globalConfig.RunConfig.Server.RunMode)); }

void SetConfig(const std::string& path) {
  rlog::Infof("Use config file %s", path);
  // Both files decode into this local first, so `globalConfig` changes only once everything has
  // loaded.
  Config loaded;
  auto data = readFile(path);
  // Fatalf ends the process, so SetConfig never returns after a failure.
  if (!data) rlog::Fatalf("read config file fail :%v", data.error());
  if (common::Error err = LoadRunConfig(*data, loaded.RunConfig)) {
    rlog::Fatalf("unmarshal config file fail :%v", err);
  }

  // Only a missing endpoints file switches to the default path. Any other stat failure keeps the
  // primary path and leaves readFile to report the error.
  std::string envsPath = kEnvsConfigPath;
  struct stat st {};
  if (::stat(kEnvsConfigPath, &st) != 0 && errno == ENOENT) {
    rlog::Errorf("envs config file is not exist, use default envs config TEST :%v",
                 common::Errorf("stat %s: %s", kEnvsConfigPath, std::strerror(ENOENT)));
    envsPath = kDefaultEnvsConfigPath;
  }
  auto envs = readFile(envsPath);
  if (!envs) rlog::Fatalf("read envs config file fail :%v", envs.error());
  if (common::Error err = LoadEnvsConfig(*envs, loaded.EnvsConfig)) {
    rlog::Fatalf("unmarshal envs config file fail :%v", err);
  }

  // A single move publishes the whole configuration to the readers started afterwards.
  globalConfig = std::move(loaded);
  rlog::Infoln(ConfigText(globalConfig));
}

}  // namespace conf
