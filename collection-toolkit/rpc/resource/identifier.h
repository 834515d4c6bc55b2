// Text and JSON forms of `toolkit.rpc.Identifier`.
//
// An identifier is written as one "application/type/id" text, leaving out
// empty parts; in JSON it is that text as one string ("null" for the empty
// identifier), never an object of three members. None of these operations
// fails, and none keeps state.
#pragma once

#include <google/protobuf/util/json_util.h>

#include <string>
#include <string_view>

#include "rpc/resource/resource.pb.h"

namespace toolkit::rpc {

// The three parts of an identifier's text.
struct IdentifierParts {
  std::string applicationName;
  std::string resourceType;
  std::string resourceId;

  friend bool operator==(const IdentifierParts&, const IdentifierParts&) = default;
};

// Trims each part of Unicode white space and joins the non-empty ones with "/".
std::string BuildString(std::string_view applicationName, std::string_view resourceType,
                        std::string_view resourceId);

// Strips every leading and trailing "/" and splits the rest at "/" into at
// most three pieces, the last keeping any further "/". One piece is the id,
// two are type and id, three are application, type and id. Pieces are not
// trimmed.
IdentifierParts ParseString(std::string_view text);

// BuildString over the identifier's fields.
std::string MarshalText(const Identifier& id);

// One JSON string holding MarshalText, or "null" when that is empty. The
// quote, the backslash and control characters are escaped.
std::string MarshalJSON(const Identifier& id);

// Replaces the three fields with ParseString of the text. A whole JSON string
// literal is decoded with its escapes; any other input has every leading and
// trailing quote removed and is taken as it stands. The text null, quoted or
// not, gives the empty identifier.
void UnmarshalJSON(Identifier& id, std::string_view json);

// The same forms under the names the Protocol Buffers JSON coders look for;
// the options are not read. To write or read a whole message with its
// identifiers in this form, use MessageToJSONPB and JSONPBToMessage
// (collection-toolkit/rpc/resource/jsonpb.h).
std::string MarshalJSONPB(const Identifier& id, const google::protobuf::util::JsonPrintOptions& options);
void UnmarshalJSONPB(Identifier& id, const google::protobuf::util::JsonParseOptions& options,
                     std::string_view json);

}  // namespace toolkit::rpc
