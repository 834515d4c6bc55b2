// A small query builder with the MySQL dialect and the binding rules below.
//
// A `Query` is a plain value: a table, its conditions and its ordering terms.
// `Where` and `Order` return a new query with one more condition or term and
// leave the one they are called on as it was, so a caller may keep any stage.
// Rendering turns the query into SQL text with `?` placeholders and the flat
// list of values bound to them; values never become part of the text.
//
// Binding rules (`Bind`), applied to each `?` of a text in order:
//  - a byte string, a text, a number, a date-time or NULL is one placeholder;
//  - a list after "(" becomes one placeholder per element separated by
//    commas ("id in (?)" -> "id in (?,?)"), an empty one a placeholder bound
//    to NULL;
//  - a list elsewhere becomes a parenthesised list ("id IN ?" ->
//    "id IN (?,?)"), an empty one "(NULL)";
//  - an expression (`Expr`) is written in place with its own values.
// A text with more placeholders than values, or fewer, is an error that the
// query keeps and rendering reports; the text's `?` are all placeholders.
//
// Conditions are joined with AND in the order they were added; when there
// are several, a condition with AND or OR as a word is put in parentheses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/sql/value.h"

namespace sql {

// SQL text and the flat values bound to its placeholders (no lists, no
// expressions left).
struct Statement {
  std::string sql;
  std::vector<Value> vars;
};

// Applies the binding rules to one text and its values.
common::Result<Statement> Bind(std::string_view sql, const std::vector<Value>& vars);

class Query {
 public:
  Query() = default;
  explicit Query(std::string table) : table_(std::move(table)) {}

  // Adds a condition: SQL text with `?` placeholders and the values bound to
  // them, one argument per placeholder (a `List` is one value).
  template <class... Args>
  Query Where(std::string sql, Args&&... args) const {
    std::vector<Value> vars;
    vars.reserve(sizeof...(Args));
    (vars.emplace_back(std::forward<Args>(args)), ...);
    return Where(Expr{std::move(sql), std::move(vars), false});
  }
  // Adds a condition given as an expression (its own parentheses flag).
  Query Where(Expr condition) const;

  // Adds a raw ordering term ("created_at DESC").
  Query Order(std::string term) const;

  const std::string& table() const { return table_; }
  const std::vector<Expr>& conditions() const { return conditions_; }
  const std::vector<std::string>& orders() const { return orders_; }

  // The WHERE part alone (without the keyword), empty when there is no
  // condition.
  common::Result<Statement> RenderWhere() const;
  // "SELECT * FROM `table` WHERE ... ORDER BY ...".
  common::Result<Statement> RenderSelect() const;

  friend bool operator==(const Query&, const Query&) = default;

 private:
  std::string table_;
  std::vector<Expr> conditions_;
  std::vector<std::string> orders_;
};

// True when `sql` holds AND or OR as a word, in any letter case.
bool HasLogicalWord(std::string_view sql);

// `name` in backticks, backticks inside doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace sql
