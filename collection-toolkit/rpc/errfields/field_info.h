// Building `toolkit.rpc.FieldInfo` and its JSON form.
//
// The JSON form is a plain object of string arrays, {"name":["text",…],…},
// not the Protocol Buffers mapping with its "fields" and "values" wrappers.
// No locks: a record must not be written from two threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "rpc/errfields/error_fields.pb.h"

namespace toolkit::rpc {

// Appends `value` to the list under `name`, making the list when absent.
// Repeated values all stay, in the order added.
void AddField(FieldInfo& info, std::string_view name, std::string_view value);

// One member per name, in key order, each an array of its texts in list
// order; no blanks; <, > and & escaped. An empty record gives {}.
std::string MarshalJSON(const FieldInfo& info);

// Reads an object whose members are arrays of strings or null and adds every
// text with AddField, after those already held (nothing is cleared). Empty
// arrays and null add nothing; the input null changes nothing. Input of any
// other shape fails with the decoder's error and changes nothing.
common::Error UnmarshalJSON(FieldInfo& info, std::string_view json);

}  // namespace toolkit::rpc
