/*
 * Writes and reads whole protobuf messages in protobuf's JSON form, except that each Identifier
 * inside is one string instead of an object. Output is made by protobuf, parsed into an ordered
 * JSON tree and rewritten in place. Input goes the other way: it is rewritten into protobuf's
 * object form before protobuf parses it. IdentifierWalk follows the descriptor through the tree,
 * including maps, repeated fields and Any values whose @type the pool resolves. Message types that
 * mayHoldIdentifier rules out skip the tree and go straight to protobuf.
 */
#include "collection-toolkit/rpc/resource/jsonpb.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "collection-toolkit/rpc/resource/identifier.h"

namespace toolkit::rpc {

namespace {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;

constexpr std::string_view kIdentifierType = "toolkit.rpc.Identifier";
constexpr std::string_view kAnyType = "google.protobuf.Any";

bool isIdentifier(const pb::Descriptor* d) { return d->full_name() == kIdentifierType; }
bool isAny(const pb::Descriptor* d) { return d->full_name() == kAnyType; }

// Whether a message of this type can hold an Identifier somewhere below it.
bool mayHoldIdentifier(const pb::Descriptor* d, std::set<const pb::Descriptor*>& seen) {
  // An Any counts as a holder because its packed type is only known from the data.
  if (isIdentifier(d) || isAny(d)) return true;
  // The seen set keeps recursive types from looping. A type met again adds nothing, since its
  // fields are already being checked by the first visit.
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // For a map field, the entry's value field decides. Its message_type is null for scalar
    // values, which are then skipped.
    if (f->is_map()) f = f->message_type()->map_value();
    if (f->message_type() != nullptr && mayHoldIdentifier(f->message_type(), seen)) return true;
  }
  return false;
}

bool mayHoldIdentifier(const pb::Descriptor* d) {
  std::set<const pb::Descriptor*> seen;
  return mayHoldIdentifier(d, seen);
}

// The message type that an Any's "@type" names, when the pool knows it.
const pb::Descriptor* anyType(const Json& any, const pb::DescriptorPool* pool) {
  auto it = any.find("@type");
  if (it == any.end() || !it->is_string()) return nullptr;
  const std::string& url = it->get_ref<const std::string&>();
  // The name after the last "/" is looked up, e.g. "x/pkg.Msg" gives pkg.Msg. With no "/", rfind
  // gives npos, npos + 1 wraps to 0, and the whole text is used.
  return pool->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
}

// Calls `rewrite` on every JSON value that stands for an Identifier under the
// object `obj` of a message of type `d`. For an Identifier packed in an Any,
// `rewrite` gets the Any's object.
class IdentifierWalk {
 public:
  using Rewrite = std::function<void(Json& value, bool inAny)>;
  IdentifierWalk(const pb::DescriptorPool* pool, Rewrite rewrite) : pool_(pool), rewrite_(std::move(rewrite)) {}

  // This is the entry point for one value of type d. depth_ counts nesting across the recursion
  // through object.
  void value(const pb::Descriptor* d, Json& v) {
    // protobuf refuses nesting this deep anyway; stopping here keeps hostile
    // input from exhausting the stack.
    if (depth_ > kMaxDepth) return;
    ++depth_;
    valueAt(d, v);
    --depth_;
  }

 private:
  static constexpr int kMaxDepth = 100;

  void valueAt(const pb::Descriptor* d, Json& v) {
    if (isIdentifier(d)) {
      rewrite_(v, false);
    } else if (isAny(d)) {
      if (!v.is_object()) return;
      const pb::Descriptor* inner = anyType(v, pool_);
      if (inner == nullptr) return;
      if (isIdentifier(inner)) {
        rewrite_(v, true);
      } else if (inner->file()->package() != "google.protobuf") {
        object(inner, v);  // well-known types keep their JSON under "value"
      }
    } else {
      object(d, v);
    }
  }

  // Caches mayHoldIdentifier per type, so each descriptor's field tree is searched at most once
  // per walk.
  bool mayHold(const pb::Descriptor* d) {
    auto [it, added] = mayHold_.try_emplace(d, false);
    if (added) it->second = mayHoldIdentifier(d);
    return it->second;
  }

  void object(const pb::Descriptor* d, Json& obj) {
    // Subtrees that cannot contain an Identifier are not entered. A value that is not an object,
    // such as null, is left as it is.
    if (!obj.is_object() || !mayHold(d)) return;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      const pb::Descriptor* type =
          f->is_map() ? f->message_type()->map_value()->message_type() : f->message_type();
      if (type == nullptr) continue;
      // protobuf writes one of the two names and reads either.
      for (const std::string* key : {&f->json_name(), &f->name()}) {
        auto it = obj.find(*key);
        if (it == obj.end()) continue;
        // A value whose shape does not match the field kind is left as it is, for protobuf to
        // judge.
        if (f->is_map() && it->is_object()) {
          for (auto& [k, v] : it->items()) value(type, v);
        } else if (f->is_repeated() && it->is_array()) {
          for (auto& v : *it) value(type, v);
        } else if (!f->is_repeated()) {
          value(type, *it);
        }
        // When the two names are equal, the break keeps the same member from being visited twice.
        // When they differ and both are present, both values are visited.
        if (f->json_name() == f->name()) break;
      }
    }
  }

  const pb::DescriptorPool* pool_;
  Rewrite rewrite_;
  int depth_ = 0;
  // Per-descriptor answers for mayHold, kept for the lifetime of one walk.
  std::map<const pb::Descriptor*, bool> mayHold_;
};

// An Identifier's three members as protobuf writes them (JSON or proto names).
Identifier identifierFromObject(const Json& obj) {
  Identifier id;
  // The JSON name is tried before the proto name. A member that is absent or not a string leaves
  // that field empty.
  const auto member = [&obj](const char* jsonName, const char* protoName) -> std::string {
    for (const char* key : {jsonName, protoName}) {
      auto it = obj.find(key);
      if (it != obj.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
  };
  id.set_application_name(member("applicationName", "application_name"));
  id.set_resource_type(member("resourceType", "resource_type"));
  id.set_resource_id(member("resourceId", "resource_id"));
  return id;
}

// The Identifier's string as a JSON value ("null" for the empty one).
Json identifierString(const Identifier& id) {
  std::string text = MarshalText(id);
  // Gives the same text that MarshalJSON writes, held as a JSON value.
  return Json(text.empty() ? std::string("null") : text);
}

// An Identifier read from its string, as members protobuf reads.
void putIdentifierMembers(Json& obj, const Json& text) {
  Identifier id;
  // dump() yields a quoted, escaped literal, which UnmarshalJSON decodes with its escapes. For
  // example, "app/robot/7" gives three members and "null" gives none.
  UnmarshalJSON(id, text.dump());
  if (!id.application_name().empty()) obj["applicationName"] = id.application_name();
  if (!id.resource_type().empty()) obj["resourceType"] = id.resource_type();
  if (!id.resource_id().empty()) obj["resourceId"] = id.resource_id();
}

common::Error statusError(const pb::util::Status& status) { return common::Error::New(std::string(status.message())); }

}  // namespace

common::Result<std::string> MessageToJSONPB(const pb::Message& message, const pb::util::JsonPrintOptions& options) {
  const pb::Descriptor* d = message.GetDescriptor();
  std::string out;
  // Fast path: protobuf's output is returned with the caller's options, untouched.
  if (!mayHoldIdentifier(d)) {
    if (auto status = pb::util::MessageToJsonString(message, &out, options); !status.ok()) return statusError(status);
    return out;
  }
  // The intermediate text is compact because it is only parsed again. Json is ordered_json, so
  // protobuf's member order is kept.
  pb::util::JsonPrintOptions compact = options;
  compact.add_whitespace = false;
  if (auto status = pb::util::MessageToJsonString(message, &out, compact); !status.ok()) return statusError(status);
  Json doc;
  try {
    doc = Json::parse(out);
  } catch (const Json::exception& e) {
    return common::Error::New(e.what());
  }
  bool changed = false;
  IdentifierWalk walk(d->file()->pool(), [&changed](Json& v, bool inAny) {
    if (!v.is_object()) return;
    Json text = identifierString(identifierFromObject(v));
    // For an Any, the rebuilt object keeps only @type and puts the string under value.
    if (inAny) {
      Json any = Json::object();
      any["@type"] = v["@type"];
      any["value"] = std::move(text);
      v = std::move(any);
    } else {
      v = std::move(text);
    }
    changed = true;
  });
  walk.value(d, doc);
  // With nothing rewritten, protobuf's own output is returned. It is printed again only when
  // whitespace was asked for, because out holds the compact form.
  if (!changed) {
    if (!options.add_whitespace) return out;
    out.clear();
    if (auto status = pb::util::MessageToJsonString(message, &out, options); !status.ok()) return statusError(status);
    return out;
  }
  // An indent of 2 stands for add_whitespace and -1 for compact output; invalid UTF-8 is replaced
  // instead of throwing.
  return doc.dump(options.add_whitespace ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

common::Error JSONPBToMessage(std::string_view json, pb::Message* message, const pb::util::JsonParseOptions& options) {
  const pb::Descriptor* d = message->GetDescriptor();
  if (!mayHoldIdentifier(d)) {
    // Clearing first means fields absent from the input end at their defaults.
    message->Clear();
    if (auto status = pb::util::JsonStringToMessage(json, message, options); !status.ok()) return statusError(status);
    return {};
  }
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return common::Error::New(e.what());
  }
  // A whole Identifier given as the literal null is the empty one.
  if (isIdentifier(d) && doc.is_null()) doc = "null";
  bool changed = false;
  IdentifierWalk walk(d->file()->pool(), [&changed](Json& v, bool inAny) {
    if (inAny) {
      auto it = v.find("value");
      if (it == v.end() || !it->is_string()) return;
      // A string value is taken out and replaced by the three members beside @type.
      Json text = std::move(*it);
      v.erase("value");
      putIdentifierMembers(v, text);
    } else {
      if (!v.is_string()) return;  // the object form (or null) is protobuf's own
      Json obj = Json::object();
      putIdentifierMembers(obj, v);
      v = std::move(obj);
    }
    changed = true;
  });
  walk.value(d, doc);
  // A JSON syntax error has already returned above, leaving the message as it was; from here on
  // the message is cleared.
  message->Clear();
  // rewritten must outlive the call below, because the string_view passed to protobuf points into
  // it.
  const std::string rewritten = changed ? doc.dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
  if (auto status = pb::util::JsonStringToMessage(changed ? std::string_view(rewritten) : json, message, options);
      !status.ok()) {
    return statusError(status);
  }
  return {};
}

}  // namespace toolkit::rpc
