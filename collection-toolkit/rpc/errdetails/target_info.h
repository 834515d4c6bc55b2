// The JSON form of `toolkit.rpc.TargetInfo`, a status detail.
//
// It differs from the Protocol Buffers JSON mapping: the code is written by
// its google.rpc.Code name ("NOT_FOUND"), except 12, which is written
// "NOT_IMPLEMENTED"; empty texts are left out. Stateless; safe from any thread
// as long as the record is not written meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "rpc/errdetails/error_details.pb.h"

namespace toolkit::rpc {

// {"code":"…","message":"…","target":"…"} in key order, no blanks, with <, >
// and & escaped. "message" and "target" appear only when not empty. An absent
// record is written like an empty one: {"code":"OK"}. Never fails.
std::string MarshalJSON(const TargetInfo* info);

// Reads an object of string (or null) members. "code" is matched by name in
// any letter case; "NOT_IMPLEMENTED" gives 12, any other unknown text 2
// (UNKNOWN), a missing or empty one 0. A missing "message" or "target" clears
// that field; the input null clears all three. Input that is no such object
// fails with the decoder's error and leaves the record unchanged.
common::Error UnmarshalJSON(TargetInfo& info, std::string_view json);

}  // namespace toolkit::rpc
