/*
 * Gives a search request's query text, copied without trimming or escaping.
 */
#include "collection-toolkit/query/searching/searching.h"

namespace toolkit::query {

std::string GoString(const api::Searching& searching) { return searching.query(); }

}  // namespace toolkit::query
