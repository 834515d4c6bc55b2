// Page requests (`toolkit.api.Pagination`) and page information
// (`toolkit.api.PageInfo`) of list calls.
//
// A listing's last page is marked by the token "null" or the offset 2^30 in
// its PageInfo; the same token in a request asks for the first page again.
// Operations that only read take a pointer and treat null as an empty record.
// No state, no locks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

inline constexpr std::string_view kLastPageToken = "null";
inline constexpr int32_t kLastPageOffset = 1 << 30;
inline constexpr int32_t kDefaultPageSize = 1000;

// True when the request carries the last-page token or offset 0.
bool FirstPage(const api::Pagination* paging);

// The request's limit when not 0 (a negative one too, unchanged); otherwise
// the first default when it is above 0; otherwise kDefaultPageSize.
int32_t DefaultLimit(const api::Pagination* paging, const std::vector<int32_t>& defaults = {});

void SetLastToken(api::PageInfo& info);
void SetLastOffset(api::PageInfo& info);

// True when the page info marks the last page by its token or its offset.
bool NoMore(const api::PageInfo* info);

}  // namespace toolkit::query
