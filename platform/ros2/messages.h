// ROS 2 messages of this layer and their type support.
//
// A message is a plain C++ struct derived from `Message`; its `MessageType`
// names it the ROS 2 way ("pkg/msg/Type"), carries the DDS type (from the
// IDL, "pkg::msg::dds_::Type_") and knows how to make an empty message, how
// to read one from the serialized form a DDS reader hands over (plain CDR,
// XCDR1 or XCDR2, either byte order) and how to write one. An image's bytes
// (`Bytes`) are not copied out of a taken sample: they stay where the
// middleware received them and keep that sample alive while any copy of
// them (or of their keeper) lives, so they reach a consumer without a copy.
//
// Only the messages the service and its tools use are here: the camera's
// `kelvanor_h26x_msgs` package with the std_msgs header it carries.
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ros2 {

class Message {
 public:
  virtual ~Message() = default;
};

// The bytes of an image field (uint8[]): immutable, and shared by copies.
// They are either a buffer of their own (made from a vector) or a view into
// a received sample; `keeper()` is what keeps them alive in both cases, so a
// consumer holds on to it to use the bytes beyond the message. Thread-safe
// as a shared pointer is.
class Bytes {
 public:
  using iterator = const uint8_t*;
  using const_iterator = const uint8_t*;

  Bytes() = default;
  Bytes(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor): messages are built from vectors
  Bytes(std::initializer_list<uint8_t> bytes) : Bytes(std::vector<uint8_t>(bytes)) {}
  // `size` bytes at `data`, valid as long as `keeper` lives.
  static Bytes View(const uint8_t* data, size_t size, std::shared_ptr<const void> keeper);

  Bytes(const Bytes&) = default;
  Bytes& operator=(const Bytes&) = default;
  // A moved-from value is empty, not a view without its keeper.
  Bytes(Bytes&& other) noexcept { *this = std::move(other); }
  Bytes& operator=(Bytes&& other) noexcept;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // Null when empty.
  const std::shared_ptr<const void>& keeper() const { return keeper_; }

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> keeper_;
};

struct MessageType {
  std::string_view name;                      // "kelvanor_h26x_msgs/msg/MultiCompressed"
  const dds_topic_descriptor_t* descriptor;   // DDS type, from the IDL
  std::unique_ptr<Message> (*make)();
  // Fills `out` (made by `make`) from serialized bytes, encapsulation header
  // included. With a `keeper` that keeps `bytes` alive, image fields are
  // views into `bytes` that share it; without one they are copies.
  common::Error (*decode)(const uint8_t* bytes, size_t size, Message& out, const std::shared_ptr<const void>& keeper);
  // Publishes `msg` on a DDS writer of this type.
  common::Error (*write)(dds_entity_t writer, const Message& msg);

  std::string_view ddsTypeName() const { return descriptor->m_typename; }
};

namespace builtin_interfaces {
struct Time {
  int32_t sec = 0;
  uint32_t nanosec = 0;
};
}  // namespace builtin_interfaces

namespace std_msgs {
struct Header {
  builtin_interfaces::Time stamp;
  std::string frame_id;
};
}  // namespace std_msgs

namespace kelvanor_h26x_msgs {

struct MultiImage {
  std::vector<std_msgs::Header> header;
  std::vector<std::string> topic_name;
  std::vector<uint8_t> is_vaild;
  uint64_t count = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  std::string encoding;
  uint8_t is_bigendian = 0;
  uint32_t step = 0;
  Bytes data;
};

struct OriginalImage {
  std::vector<std::string> topic_name;
  std::vector<uint8_t> is_valid;
  uint64_t count = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  std::string encoding;
  uint8_t is_bigendian = 0;
  uint32_t step = 0;
  Bytes data;
};

struct MultiCompressed : Message {
  std_msgs::Header header;
  std::vector<MultiImage> h26x_images;
  std::vector<OriginalImage> original_images;
};

// Type support of "kelvanor_h26x_msgs/msg/MultiCompressed".
const MessageType& MultiCompressedType();

}  // namespace kelvanor_h26x_msgs

// Reads plain CDR as DDS puts it on the wire. Every read checks the bounds;
// the first failure sticks and is reported by `error()`.
class CdrReader {
 public:
  // `bytes` starts with the 4-byte encapsulation header. With a `keeper`
  // (which keeps `bytes` alive), `bytes(Bytes&)` gives views, else copies.
  CdrReader(const uint8_t* bytes, size_t size, std::shared_ptr<const void> keeper = nullptr);

  common::Error error() const { return err_; }
  bool ok() const { return !err_; }

  uint8_t u8();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  std::string string();
  // Length of a sequence whose elements take at least `minElementSize`
  // bytes each, so a corrupt length fails here instead of allocating.
  uint32_t sequenceLength(size_t minElementSize, bool primitiveElements);
  void bytes(std::vector<uint8_t>& out);
  void bytes(Bytes& out);

 private:
  // Bounds-checked start of a uint8[] sequence; its length in `n`.
  const uint8_t* byteSequence(uint32_t& n);
  bool need(size_t n);
  void align(size_t n);
  void fail(std::string_view what);

  const uint8_t* base_ = nullptr;  // after the encapsulation header
  size_t size_ = 0;
  size_t pos_ = 0;
  bool swap_ = false;
  bool xcdr2_ = false;
  std::shared_ptr<const void> keeper_;
  common::Error err_;
};

}  // namespace ros2
