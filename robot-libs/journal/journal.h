// Journal mode of the logger: every entry goes to the systemd journal in its
// native protocol, nothing to standard error.
//
// `Setup` switches a logger to journal mode once, at its creation.
// `JournalHook` sends each entry with the priority of its level and its
// fields renamed by `stringifyKey`; it may run on several threads at once,
// each entry one journal record.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "robot-libs/log/leveled.h"

namespace journal {

// The journal's socket; the journal is available when it accepts a connection.
inline constexpr const char* kSocketPath = "/run/systemd/journal/socket";

// Journal priority of each level. Trace has no row; `priorityOf` sends it as
// debug (7), the journal's lowest priority.
inline constexpr std::array<std::pair<rlog::Level, int>, 6> levelPriorities{{
    {rlog::PanicLevel, 0},  // emergency
    {rlog::FatalLevel, 2},  // critical
    {rlog::ErrorLevel, 3},  // error
    {rlog::WarnLevel, 4},   // warning
    {rlog::InfoLevel, 6},   // informational
    {rlog::DebugLevel, 7},  // debug
}};
int priorityOf(rlog::Level level);

// Whether the journal's socket can be reached. (libsystemd's send reports
// success even when nothing listens, so this is tested on the socket itself.)
bool Enabled();

// Adds a `JournalHook`, discards the logger's own output and logs "Journal
// logging enabled" without call-site fields. When the journal is not
// available, stops the process (status 1) with a message on standard error.
void Setup(rlog::Logger& logger);

class JournalHook : public rlog::Hook {
 public:
  // Sends MESSAGE, PRIORITY and the converted fields as one record.
  common::Error Fire(const rlog::Entry& entry) override;
  // All seven levels.
  std::vector<rlog::Level> Levels() const override;
};

// Journal field name for a field name: 'a'-'z' upper-cased, 'A'-'Z' and
// '0'-'9' kept, every other character (each invalid UTF-8 byte counting as
// one) becomes '_'; then one leading '_' is removed.
std::string stringifyKey(std::string_view key);

// The fields under their journal names with their text values. Of two names
// that convert alike only one survives.
std::map<std::string, std::string> stringifyEntries(const rlog::Fields& fields);

}  // namespace journal
