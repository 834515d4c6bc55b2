/*
 * Converts TargetInfo records to and from a compact JSON object whose code is a status name
 * instead of a number. MarshalJSON builds the text by hand through util::AppendJSONString with
 * HTML-safe escaping, and uses codeText to name the code. UnmarshalJSON parses with
 * nlohmann::json, checks every member, then maps the code back with codeFromText. Both name
 * helpers share the kCodeNames table, whose index is the code number.
 */
#include "collection-toolkit/rpc/errdetails/target_info.h"

#include <array>
#include <nlohmann/json.hpp>

#include "collection-toolkit/util/json_text.h"
#include "collection-toolkit/util/unicode.h"

namespace toolkit::rpc {

namespace {

// google.rpc.Code, indexed by number.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};
// Code 12 is written as NOT_IMPLEMENTED instead of its table name; the reader accepts both
// spellings.
constexpr int kUnimplemented = 12;
constexpr int kUnknown = 2;

// Outside 0..16 the number itself is written, e.g. 17 gives "17" and -7 gives "-7"; the reader
// turns such texts into 2.
std::string codeText(int code) {
  if (code == kUnimplemented) return "NOT_IMPLEMENTED";
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) return std::string(kCodeNames[code]);
  return std::to_string(code);
}

// The empty name gives 0 (OK). Any other text that matches no name gives kUnknown, including
// digits such as "12" or a name with blanks such as " OK".
int codeFromText(std::string_view text) {
  if (text.empty()) return 0;
  const std::string upper = util::UpperForAsciiCompare(text);
  for (size_t i = 0; i < kCodeNames.size(); ++i) {
    if (upper == kCodeNames[i]) return static_cast<int>(i);
  }
  if (upper == "NOT_IMPLEMENTED") return kUnimplemented;
  return kUnknown;
}

}  // namespace

std::string MarshalJSON(const TargetInfo* info) {
  // A null pointer is written as the default record, so the result is {"code":"OK"}.
  const TargetInfo& in = info != nullptr ? *info : TargetInfo::default_instance();
  std::string out = "{\"code\":";
  util::AppendJSONString(&out, codeText(in.code()), util::JSONEscape::kHTMLSafe);
  if (!in.message().empty()) {
    out.append(",\"message\":");
    util::AppendJSONString(&out, in.message(), util::JSONEscape::kHTMLSafe);
  }
  if (!in.target().empty()) {
    out.append(",\"target\":");
    util::AppendJSONString(&out, in.target(), util::JSONEscape::kHTMLSafe);
  }
  out.push_back('}');
  return out;
}

common::Error UnmarshalJSON(TargetInfo& info, std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return common::Error::New(e.what());
  }
  // The literal null resets every field to its default and succeeds.
  if (doc.is_null()) {
    info.Clear();
    return {};
  }
  if (!doc.is_object()) {
    return common::Errorf("cannot decode JSON %s into TargetInfo, want an object", doc.type_name());
  }
  // Check every member before storing anything, so a failure changes nothing.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string() && !value.is_null()) {
      return common::Errorf("cannot decode JSON %s into member %q of TargetInfo, want a string",
                            value.type_name(), key);
    }
  }
  // A key is looked up with its exact spelling, so "Message" does not fill message. A null or
  // missing member yields the empty text, which clears that field.
  const auto member = [&doc](const char* key) -> std::string {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  info.set_code(codeFromText(member("code")));
  info.set_message(member("message"));
  info.set_target(member("target"));
  return {};
}

}  // namespace toolkit::rpc
