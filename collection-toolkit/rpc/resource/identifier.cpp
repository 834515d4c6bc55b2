/*
 * Converts Identifier records to one slash-joined text and back, and wraps that text as a JSON
 * string. BuildString joins the parts and ParseString splits them. MarshalText and MarshalJSON
 * write through BuildString, and UnmarshalJSON reads through ParseString. The JSONPB pair only
 * forwards to the JSON pair. Empty parts are dropped on writing, so ParseString assigns pieces
 * from the right, and the last piece is the id.
 */
#include "collection-toolkit/rpc/resource/identifier.h"

#include "collection-toolkit/util/json_text.h"
#include "collection-toolkit/util/unicode.h"

namespace toolkit::rpc {

namespace {
constexpr std::string_view kSeparator = "/";
// This is the JSON text for an identifier whose three parts are all empty.
constexpr std::string_view kEmptyText = "null";
}  // namespace

std::string BuildString(std::string_view applicationName, std::string_view resourceType,
                        std::string_view resourceId) {
  std::string out;
  for (std::string_view part : {applicationName, resourceType, resourceId}) {
    // For example, (" app ", "", "7") trims to "app", "" and "7" and gives "app/7".
    part = util::TrimUnicodeSpace(part);
    if (part.empty()) continue;
    if (!out.empty()) out.append(kSeparator);
    out.append(part);
  }
  return out;
}

IdentifierParts ParseString(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::vector<std::string_view> pieces;
  // At most two cuts are made, so "a/b/c/d" gives "a", "b" and "c/d".
  while (pieces.size() < 2) {
    const size_t cut = text.find(kSeparator);
    if (cut == std::string_view::npos) break;
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut + kSeparator.size());
  }
  pieces.push_back(text);
  // An empty text gives one empty piece, so all three parts come out empty.
  switch (pieces.size()) {
    case 1: return {"", "", std::string(pieces[0])};
    case 2: return {"", std::string(pieces[0]), std::string(pieces[1])};
    default: return {std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
  }
}

std::string MarshalText(const Identifier& id) {
  return BuildString(id.application_name(), id.resource_type(), id.resource_id());
}

std::string MarshalJSON(const Identifier& id) {
  std::string text = MarshalText(id);
  std::string out;
  // Minimal escaping is used here, unlike the HTML-safe escaping of the TargetInfo and FieldInfo
  // writers.
  util::AppendJSONString(&out, text.empty() ? kEmptyText : std::string_view(text), util::JSONEscape::kMinimal);
  return out;
}

void UnmarshalJSON(Identifier& id, std::string_view json) {
  std::string text;
  // Decoding the literal resolves escapes, so a quote or backslash inside a
  // part survives a round trip; anything else is taken as it stands.
  if (!util::DecodeJSONString(json, &text)) {
    while (!json.empty() && json.front() == '"') json.remove_prefix(1);
    while (!json.empty() && json.back() == '"') json.remove_suffix(1);
    // For example, the unterminated "a/b gives a/b.
    text = json;
  }
  // This is checked after decoding, so both the bare null and the string "null" give the empty
  // identifier.
  if (text == kEmptyText) text.clear();
  IdentifierParts parts = ParseString(text);
  id.set_application_name(std::move(parts.applicationName));
  id.set_resource_type(std::move(parts.resourceType));
  id.set_resource_id(std::move(parts.resourceId));
}

std::string MarshalJSONPB(const Identifier& id, const google::protobuf::util::JsonPrintOptions&) {
  return MarshalJSON(id);
}

void UnmarshalJSONPB(Identifier& id, const google::protobuf::util::JsonParseOptions&, std::string_view json) {
  UnmarshalJSON(id, json);
}

}  // namespace toolkit::rpc
