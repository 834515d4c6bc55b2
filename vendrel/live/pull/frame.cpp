/*
 * Implements `FrameBytes`, which either owns a vector or holds a shared owner that keeps outside
 * memory alive; `data_` and `size_` point into whichever one is held, and `reset` drops both.
 */
#include "vendrel/live/pull/frame.h"

#include <utility>

namespace pull {

FrameBytes::FrameBytes(std::vector<uint8_t> bytes) : vec_(std::move(bytes)), data_(vec_.data()), size_(vec_.size()) {}

FrameBytes FrameBytes::Adopt(uint8_t* buf, size_t len, void (*release)(void*)) {
  // The deleter skips a null buffer or a null release function, so neither case frees anything.
  std::shared_ptr<const void> owner(buf, [release](const void* p) {
    if (p && release) release(const_cast<void*>(p));
  });
  return Share(buf, len, std::move(owner));
}

FrameBytes FrameBytes::Share(const uint8_t* data, size_t len, std::shared_ptr<const void> owner) {
  FrameBytes b;
  b.owner_ = std::move(owner);
  b.data_ = data;
  // A null data pointer forces the size to zero, e.g. Share(nullptr, 16, o) gives size 0.
  b.size_ = data ? len : 0;
  return b;
}

FrameBytes::FrameBytes(FrameBytes&& other) noexcept { *this = std::move(other); }

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  if (this == &other) return *this;
  reset();
  // A moved vector keeps its heap buffer, so data_ stays valid.
  vec_ = std::move(other.vec_);
  owner_ = std::move(other.owner_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  other.vec_.clear();
  return *this;
}

FrameBytes::~FrameBytes() { reset(); }

void FrameBytes::reset() {
  owner_.reset();
  vec_.clear();
  data_ = nullptr;
  size_ = 0;
}

}  // namespace pull
