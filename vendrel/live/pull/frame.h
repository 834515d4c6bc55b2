// One camera frame on its way from the subscription to the encoder.
//
// `FrameBytes` owns the bytes of one encoded image: a vector, or bytes that a
// shared owner keeps alive (inside a larger block such as a received DDS
// sample, or a buffer taken over together with the function that frees it),
// so a frame is never copied on its way to the encoder. `liveData` is
// the queued frame record. Both are move-only values; not thread-safe (one
// owner at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pull {

class FrameBytes {
 public:
  FrameBytes() = default;
  explicit FrameBytes(std::vector<uint8_t> bytes);
  // Takes over `len` bytes at `buf`; `release(buf)` frees them (may be null
  // when nothing has to be freed).
  static FrameBytes Adopt(uint8_t* buf, size_t len, void (*release)(void*));
  // Refers to `len` bytes at `data`, which `owner` keeps alive.
  static FrameBytes Share(const uint8_t* data, size_t len, std::shared_ptr<const void> owner);

  FrameBytes(FrameBytes&& other) noexcept;
  FrameBytes& operator=(FrameBytes&& other) noexcept;
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  ~FrameBytes();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void reset();
  std::vector<uint8_t> vec_;
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One queued frame. The streamer writes only `data`.
struct liveData {
  FrameBytes data;
  int64_t height = 0;
  int64_t width = 0;
  int64_t count = 0;
};

}  // namespace pull
