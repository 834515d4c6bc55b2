/*
 * Implements the out-of-line parts of filter values: stepping through references and dynamic
 * members, and building a record type's JSON-name table. Dereferencing takes one step at a time
 * until the kind is neither reference nor dynamic. A record type fixes each field's JSON name
 * once, so each lookup is a single hash probe.
 */
#include "collection-toolkit/query/filtering/value.h"

namespace toolkit::filtering {

Value Value::Step() const {
  switch (kind_) {
    case Kind::kReference:
      // An absent reference yields no value without calling deref_; a dynamic member is always
      // passed to its function, which reports emptiness itself.
      return p_ == nullptr ? Value() : deref_(p_, aux_);
    case Kind::kDynamic:
      return deref_(p_, aux_);
    default:
      return Value();
  }
}

Value Value::DereferencedSlow() const {
  Value v = *this;
  while (v.kind_ == Kind::kReference || v.kind_ == Kind::kDynamic) v = v.Step();
  return v;
}

std::string getJSONName(const RecordField& field) {
  // An empty tag counts as no tag: the field goes by its own name.
  if (!field.tag || field.tag->empty()) return field.name;
  // With no comma, find gives npos and substr keeps the whole tag; "name,omitempty" gives "name",
  // and ",omitempty" gives an empty name.
  return field.tag->substr(0, field.tag->find(','));
}

RecordType::RecordType(std::string name, std::vector<RecordField> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  jsonNames_.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    jsonNames_.push_back(getJSONName(fields_[i]));
    byJSONName_.try_emplace(jsonNames_.back(), i);  // an earlier field keeps the name
  }
}

Value RecordType::FieldByJSONName(const void* record, std::string_view name) const {
  const auto it = byJSONName_.find(name);
  return it == byJSONName_.end() ? Value() : fields_[it->second].get(record);
}

}  // namespace toolkit::filtering
