// Compiled MATCH patterns kept for reuse, so that a pattern is compiled once
// across evaluations and threads instead of at every evaluation.
//
// The cache is bounded by a number of patterns and by their total size in
// bytes, each pattern counted as its text plus an estimate of its compiled
// program; past either bound the least recently used patterns are dropped,
// and a dropped pattern is simply compiled again when next asked for. A
// pattern too large for the byte bound on its own, and a pattern that does
// not compile, are never held: they are compiled at every call, so the
// compile error is given each time. Matching may grow a held pattern's own
// state cache, which RE2 caps at its memory budget (`max_mem`) per pattern.
//
// Thread-safe. A returned pattern stays valid for as long as its holder
// keeps it, also after the cache drops it.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace toolkit::filtering {

class PatternCache {
 public:
  struct Limits {
    size_t maxPatterns;
    size_t maxBytes;
  };
  // The bounds of the cache that evaluation uses.
  static constexpr Limits kSharedLimits{256, 4 << 20};

  explicit PatternCache(Limits limits);
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // `pattern` compiled (RE2 syntax, errors not logged); never null. Whether
  // it compiled is the result's ok(), and why not its error().
  std::shared_ptr<const RE2> Compile(const std::string& pattern);

  // What the cache holds now.
  size_t patterns() const;
  size_t bytes() const;

  // The one cache of the process that evaluation uses, with kSharedLimits.
  static PatternCache& Shared();

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const RE2> compiled;
    size_t bytes;
  };
  using Order = std::list<Entry>;  // most recently used first

  const Limits limits_;
  mutable std::mutex mu_;
  Order order_;
  // Keys view the pattern text of their own entry, which a list node keeps in place.
  std::unordered_map<std::string_view, Order::iterator> byPattern_;
  size_t bytes_ = 0;
};

}  // namespace toolkit::filtering
