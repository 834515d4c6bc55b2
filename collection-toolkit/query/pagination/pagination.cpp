/*
 * Reads and writes the last-page marks of page requests and page infos, and picks a page limit. A
 * null request counts as a first page and takes the defaults. A null info never marks the last
 * page.
 */
#include "collection-toolkit/query/pagination/pagination.h"

namespace toolkit::query {

bool FirstPage(const api::Pagination* paging) {
  if (paging == nullptr) return true;
  return paging->page_token() == kLastPageToken || paging->offset() == 0;
}

int32_t DefaultLimit(const api::Pagination* paging, const std::vector<int32_t>& defaults) {
  if (paging != nullptr && paging->limit() != 0) return paging->limit();
  if (!defaults.empty() && defaults.front() > 0) return defaults.front();
  return kDefaultPageSize;
}

void SetLastToken(api::PageInfo& info) { info.set_page_token(std::string(kLastPageToken)); }

void SetLastOffset(api::PageInfo& info) { info.set_offset(kLastPageOffset); }

bool NoMore(const api::PageInfo* info) {
  if (info == nullptr) return false;
  return info->offset() == kLastPageOffset || info->page_token() == kLastPageToken;
}

}  // namespace toolkit::query
