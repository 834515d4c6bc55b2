// Logging severity of the ROS 2 layer, the part of ROS 2 logging that
// "--log-level" controls. The layer's own diagnostics (never the service's
// log lines) go to standard error when their severity is enabled.
// Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ros2::logging {

enum class Severity { Unset = 0, Debug = 10, Info = 20, Warn = 30, Error = 40, Fatal = 50 };

// Parses a severity name in any letter case ("debug", "INFO", "warn", ...).
std::optional<Severity> ParseSeverity(std::string_view name);

// The default severity and the per-logger ones; Info until set.
void SetDefaultSeverity(Severity s);
Severity DefaultSeverity();
void SetLoggerSeverity(const std::string& logger, Severity s);
// The logger's own severity, else the default.
Severity LoggerSeverity(const std::string& logger);

// Writes "[LEVEL] [logger]: message" to standard error when enabled.
void Log(Severity s, const std::string& logger, std::string_view message);

}  // namespace ros2::logging
