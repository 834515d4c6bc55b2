// Protocol Buffers JSON in which every `toolkit.rpc.Identifier` is one string.
//
// protobuf's own JSON coder writes an Identifier as an object of three
// members. These functions wrap it and rewrite the JSON at every place where
// the descriptors say an Identifier stands (singular, repeated and map fields,
// messages packed in Any, the top-level message itself), so an Identifier is
// written as its "application/type/id" string (MarshalJSON in identifier.h)
// and read from that string. Reading also accepts the object form. Messages
// that cannot hold an Identifier pass through protobuf's coder unchanged.
// Stateless; safe from any thread.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace toolkit::rpc {

common::Result<std::string> MessageToJSONPB(const google::protobuf::Message& message,
                                            const google::protobuf::util::JsonPrintOptions& options = {});

// Replaces `message` with the one that `json` describes (protobuf's rules
// otherwise: unknown members fail unless the options ignore them).
common::Error JSONPBToMessage(std::string_view json, google::protobuf::Message* message,
                              const google::protobuf::util::JsonParseOptions& options = {});

}  // namespace toolkit::rpc
