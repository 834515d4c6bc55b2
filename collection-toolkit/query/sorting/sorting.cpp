/*
 * Tests a sort criterion's direction against the enum and writes criteria as text, looking each
 * order number up in the enum descriptor.
 */
#include "collection-toolkit/query/sorting/sorting.h"

#include "common/error.h"

namespace toolkit::query {

bool IsAsc(const api::SortCriteria& criteria) { return criteria.order() == api::SortCriteria::ASC; }

bool IsDesc(const api::SortCriteria& criteria) { return criteria.order() == api::SortCriteria::DESC; }

std::string GoString(const api::SortCriteria& criteria) {
  const int order = criteria.order();
  // A number the enum does not name has no descriptor value, so its decimal digits are printed
  // instead; for example, order 7 with tag "age" gives "age 7".
  const auto* value = api::SortCriteria::Order_descriptor()->FindValueByNumber(order);
  return common::Sprintf("%s %s", criteria.tag(), value != nullptr ? value->name() : std::to_string(order));
}

std::string GoString(const api::Sorting& sorting) {
  std::string out;
  for (int i = 0; i < sorting.criterias_size(); ++i) {
    // The separator goes only between criteria, so an empty list gives "".
    if (i > 0) out.append(", ");
    out.append(GoString(sorting.criterias(i)));
  }
  return out;
}

}  // namespace toolkit::query
