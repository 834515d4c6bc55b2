#include "collection-toolkit/query/filtering/pattern_cache.h"

namespace toolkit::filtering {

namespace {

// What a compiled program is counted per instruction: the instruction's own
// 8 bytes and as much again for the tables that grow with the program.
constexpr size_t kBytesPerInstruction = 16;

size_t sizeOf(const std::string& pattern, const RE2& compiled) {
  return pattern.size() + static_cast<size_t>(compiled.ProgramSize()) * kBytesPerInstruction;
}

}  // namespace

PatternCache::PatternCache(Limits limits) : limits_(limits) {}

std::shared_ptr<const RE2> PatternCache::Compile(const std::string& pattern) {
  {
    std::lock_guard lock(mu_);
    if (auto it = byPattern_.find(pattern); it != byPattern_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->compiled;
    }
  }
  // Compiled outside the lock, so that other patterns are served meanwhile;
  // two threads may both compile a new pattern, and the first to finish is kept.
  auto compiled = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!compiled->ok()) return compiled;
  const size_t size = sizeOf(pattern, *compiled);
  if (size > limits_.maxBytes || limits_.maxPatterns == 0) return compiled;

  std::lock_guard lock(mu_);
  if (auto it = byPattern_.find(pattern); it != byPattern_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second->compiled;
  }
  order_.push_front(Entry{pattern, compiled, size});
  byPattern_.emplace(order_.front().pattern, order_.begin());
  bytes_ += size;
  while (order_.size() > limits_.maxPatterns || bytes_ > limits_.maxBytes) {
    const Entry& oldest = order_.back();
    bytes_ -= oldest.bytes;
    byPattern_.erase(oldest.pattern);
    order_.pop_back();
  }
  return compiled;
}

size_t PatternCache::patterns() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t PatternCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

PatternCache& PatternCache::Shared() {
  static PatternCache* const cache = new PatternCache(kSharedLimits);  // never destroyed: used until exit
  return *cache;
}

}  // namespace toolkit::filtering
