/*
 * Turns SQL text plus values into a Statement whose text has one ? per flat value. Binder walks a
 * text character by character and copies it into one output Statement. Each ? becomes one
 * placeholder, a comma-separated list, or an expression's text bound recursively, and a depth
 * counter caps the nesting of expressions. RenderWhere feeds every condition through the same
 * Binder, so the values collect in text order. RenderSelect places that WHERE part between the
 * quoted table and the raw ordering terms.
 */
#include "platform/sql/query.h"

#include <cctype>

namespace sql {

namespace {

// The depth is checked only when an expression's text is bound; each expression level and each
// list level adds one to the depth it passes on.
constexpr int kMaxExprDepth = 32;

class Binder {
 public:
  common::Error bindText(std::string_view sql, const std::vector<Value>& vars, int depth) {
    if (depth > kMaxExprDepth) return common::Error::New("sql: expressions nested too deeply");
    size_t next = 0;
    // This is true only when the character right before the ? is "(". So "id in (?)" expands a
    // list in place, while "id in ( ?)", with a space, gets its own parentheses.
    bool afterParenthesis = false;
    for (char c : sql) {
      if (c != '?') {
        out_.sql.push_back(c);
        afterParenthesis = c == '(';
        continue;
      }
      // Running out of values is reported at the first surplus ?, such as "a = ? AND b = ?" given
      // one value.
      if (next >= vars.size()) {
        return common::Errorf("sql: %q has more placeholders than its %d values", std::string(sql), vars.size());
      }
      const Value& v = vars[next++];
      if (common::Error err = afterParenthesis ? bindInParentheses(v, depth) : bindValue(v, depth)) return err;
      afterParenthesis = false;
    }
    // This is checked after the scan: fewer placeholders than values, such as "id = ?" with two
    // values, fails here.
    if (next != vars.size()) {
      return common::Errorf("sql: %q has %d placeholders for %d values", std::string(sql), next, vars.size());
    }
    return {};
  }

  Statement take() { return std::move(out_); }
  std::string& text() { return out_.sql; }

 private:
  // A value in a place of its own: a list brings its own parentheses.
  common::Error bindValue(const Value& v, int depth) {
    if (v.is<List>()) {
      const List& list = v.as<List>();
      // An empty list renders "id IN ?" as "id IN (NULL)", which matches no row instead of
      // producing an empty IN ().
      if (list.empty()) {
        out_.sql += "(NULL)";
        return {};
      }
      out_.sql.push_back('(');
      if (common::Error err = bindElements(list, depth)) return err;
      out_.sql.push_back(')');
      return {};
    }
    if (v.is<Expr>()) {
      const Expr& e = v.as<Expr>();
      // The expression's own ? are matched to its own values, never to those of the outer text.
      return bindText(e.sql, e.vars, depth + 1);
    }
    out_.sql.push_back('?');
    out_.vars.push_back(v);
    return {};
  }

  // A value right after "(": the text already has the parentheses.
  common::Error bindInParentheses(const Value& v, int depth) {
    if (v.is<List>()) {
      const List& list = v.as<List>();
      // The text already supplies the parentheses, so one ? bound to NULL gives "id in (?)" the
      // same no-match meaning as (NULL).
      if (list.empty()) {
        out_.sql.push_back('?');
        out_.vars.emplace_back(nullptr);
        return {};
      }
      return bindElements(list, depth);
    }
    return bindValue(v, depth);
  }

  common::Error bindElements(const List& list, int depth) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.sql.push_back(',');
      // Elements are bound as values in their own place, so a nested list gets its own
      // parentheses: List{1, List{2, 3}} becomes ?,(?,?).
      if (common::Error err = bindValue(list[i], depth + 1)) return err;
    }
    return {};
  }

  Statement out_;
};

// $ and _ count as word characters, so brand_or or $and are not taken as logical words.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

}  // namespace

common::Result<Statement> Bind(std::string_view sql, const std::vector<Value>& vars) {
  Binder b;
  if (common::Error err = b.bindText(sql, vars, 0)) return err;
  return b.take();
}

bool HasLogicalWord(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (!isWordChar(sql[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < sql.size() && isWordChar(sql[end])) ++end;
    std::string word;
    // Each whole word is upper-cased before the comparison, so Or and and match while ORDER or
    // ANDROID do not.
    for (size_t k = i; k < end; ++k) word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[k]))));
    if (word == "AND" || word == "OR") return true;
    i = end;
  }
  return false;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Doubling a backtick keeps it inside the name: a`b becomes `a``b`.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

Query Query::Where(Expr condition) const {
  // Working on a copy of *this leaves the query it is called on unchanged.
  Query q = *this;
  q.conditions_.push_back(std::move(condition));
  return q;
}

Query Query::Order(std::string term) const {
  Query q = *this;
  q.orders_.push_back(std::move(term));
  return q;
}

common::Result<Statement> Query::RenderWhere() const {
  Binder b;
  const bool several = conditions_.size() > 1;
  for (size_t i = 0; i < conditions_.size(); ++i) {
    const Expr& c = conditions_[i];
    if (i > 0) b.text() += " AND ";
    // For example, the conditions "kind = ? OR kind = ?" and "kind = ?" render as (kind = ? OR
    // kind = ?) AND kind = ?. A lone condition is never wrapped.
    const bool wrap = several && !c.withoutParentheses && HasLogicalWord(c.sql);
    if (wrap) b.text().push_back('(');
    if (common::Error err = b.bindText(c.sql, c.vars, 0)) return err;
    if (wrap) b.text().push_back(')');
  }
  return b.take();
}

common::Result<Statement> Query::RenderSelect() const {
  auto where = RenderWhere();
  if (!where.ok()) return where.error();
  Statement out;
  out.sql = "SELECT * FROM " + QuoteIdentifier(table_);
  // With no conditions, the WHERE keyword is left out entirely.
  if (!where->sql.empty()) out.sql += " WHERE " + where->sql;
  if (!orders_.empty()) {
    out.sql += " ORDER BY ";
    for (size_t i = 0; i < orders_.size(); ++i) {
      if (i > 0) out.sql += ',';
      // Ordering terms are inserted as written, unquoted and without placeholders.
      out.sql += orders_[i];
    }
  }
  out.vars = std::move(where->vars);
  return out;
}

}  // namespace sql
