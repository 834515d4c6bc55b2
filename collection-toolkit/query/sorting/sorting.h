// Sort criteria (`toolkit.api.SortCriteria`, `toolkit.api.Sorting`): their
// direction and their one-line text forms ("name ASC, age DESC").
//
// An order number that the enum does not name is neither ascending nor
// descending and is written as its digits. Read-only; no state, no locks.
#pragma once

#include <string>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

bool IsAsc(const api::SortCriteria& criteria);
bool IsDesc(const api::SortCriteria& criteria);

// "<tag> <order>", the order by its name or its number.
std::string GoString(const api::SortCriteria& criteria);

// The criteria's texts in order, joined by ", ".
std::string GoString(const api::Sorting& sorting);

}  // namespace toolkit::query
