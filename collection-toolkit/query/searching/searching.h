// The text form of a search request (`toolkit.api.Searching`): its query text
// unchanged. Read-only; no state, no locks.
#pragma once

#include <string>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

std::string GoString(const api::Searching& searching);

}  // namespace toolkit::query
