#include "vendrel/live/pull/frame.h"

#include <utility>

namespace pull {

FrameBytes::FrameBytes(std::vector<uint8_t> bytes) : vec_(std::move(bytes)), data_(vec_.data()), size_(vec_.size()) {}

FrameBytes FrameBytes::Adopt(uint8_t* buf, size_t len, void (*release)(void*)) {
  FrameBytes b;
  b.adopted_ = buf;
  b.release_ = release;
  b.data_ = buf;
  b.size_ = buf ? len : 0;
  return b;
}

FrameBytes::FrameBytes(FrameBytes&& other) noexcept { *this = std::move(other); }

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  if (this == &other) return *this;
  reset();
  // A moved vector keeps its heap buffer, so data_ stays valid.
  vec_ = std::move(other.vec_);
  adopted_ = std::exchange(other.adopted_, nullptr);
  release_ = std::exchange(other.release_, nullptr);
  data_ = adopted_ ? adopted_ : vec_.data();
  size_ = std::exchange(other.size_, 0);
  other.data_ = nullptr;
  other.vec_.clear();
  return *this;
}

FrameBytes::~FrameBytes() { reset(); }

void FrameBytes::reset() {
  if (adopted_ && release_) release_(adopted_);
  adopted_ = nullptr;
  release_ = nullptr;
  vec_.clear();
  data_ = nullptr;
  size_ = 0;
}

}  // namespace pull
