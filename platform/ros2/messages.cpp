/*
 * Decodes and publishes the MultiCompressed camera message. CdrReader parses a serialized sample
 * with bounds checks and keeps the first error. The read functions consume the fields in the order
 * the DDS type declares them, because CDR carries no field names. Bytes holds image data either as
 * an owned vector or as a view that shares the sample's keeper. For writing, the message is
 * mirrored into the generated C structs, whose sequences point at the C++ buffers instead of
 * copying them.
 */
#include "platform/ros2/messages.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "kelvanor_h26x_msgs.h"

namespace ros2 {

// ---- Bytes -----------------------------------------------------------------

Bytes::Bytes(std::vector<uint8_t> bytes) {
  // An empty vector leaves the pointer null, the size zero and the keeper null, so keeper() is
  // null for empty values.
  if (bytes.empty()) return;
  auto own = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The pointer comes from the vector now owned by the shared pointer, so it stays valid while any
  // copy of keeper_ lives.
  data_ = own->data();
  size_ = own->size();
  keeper_ = std::move(own);
}

Bytes Bytes::View(const uint8_t* data, size_t size, std::shared_ptr<const void> keeper) {
  Bytes b;
  // A zero-length view drops its keeper, so an empty value never pins a sample.
  if (size == 0) return b;
  b.data_ = data;
  b.size_ = size;
  b.keeper_ = std::move(keeper);
  return b;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  // The exchange leaves the source empty rather than pointing at bytes whose keeper it no longer
  // holds.
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  keeper_ = std::move(other.keeper_);
  return *this;
}

// Compares contents, so an owned copy equals a view of the same bytes.
bool operator==(const Bytes& a, const Bytes& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- CdrReader -------------------------------------------------------------

namespace {
constexpr uint16_t kCdrBe = 0x0000, kCdrLe = 0x0001, kCdr2Be = 0x0006, kCdr2Le = 0x0007;
constexpr bool kLittleHost = std::endian::native == std::endian::little;
}  // namespace

CdrReader::CdrReader(const uint8_t* bytes, size_t size, std::shared_ptr<const void> keeper)
    : keeper_(std::move(keeper)) {
  if (size < 4) {
    fail("serialized message shorter than its encapsulation header");
    return;
  }
  // The encapsulation identifier is big-endian whatever the payload order; bytes 00 01 give
  // 0x0001, which is little-endian plain CDR.
  uint16_t id = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  bool little;
  switch (id) {
    case kCdrBe: little = false; break;
    case kCdrLe: little = true; break;
    case kCdr2Be: little = false; xcdr2_ = true; break;
    case kCdr2Le: little = true; xcdr2_ = true; break;
    default:
      err_ = common::Errorf("unsupported encapsulation 0x%04x", static_cast<unsigned>(id));
      return;
  }
  // Swapping is needed only when the payload order differs from the host order, e.g. big-endian
  // data on a little-endian host.
  swap_ = little != kLittleHost;
  // Positions count from after the header because CDR alignment is relative to the payload start.
  base_ = bytes + 4;
  size_ = size - 4;
}

void CdrReader::fail(std::string_view what) {
  if (!err_) err_ = common::Errorf("malformed message: %s", std::string(what));
}

bool CdrReader::need(size_t n) {
  if (err_) return false;
  // Written as n > size_ - pos_ so a huge n cannot overflow; pos_ never passes size_.
  if (n > size_ - pos_) {
    fail("truncated");
    return false;
  }
  return true;
}

void CdrReader::align(size_t n) {
  // XCDR2 aligns 8-byte values only to 4. For a u64 at position 4, XCDR2 adds no padding, while
  // plain CDR pads 4 bytes to reach 8.
  if (xcdr2_ && n > 4) n = 4;
  size_t pad = (n - pos_ % n) % n;
  if (need(pad)) pos_ += pad;
}

uint8_t CdrReader::u8() {
  if (!need(1)) return 0;
  return base_[pos_++];
}

uint32_t CdrReader::u32() {
  align(4);
  if (!need(4)) return 0;
  uint32_t v;
  std::memcpy(&v, base_ + pos_, 4);
  pos_ += 4;
  // A failed read returns 0 with the error set. Callers keep reading and check the error once at
  // the end.
  return swap_ ? __builtin_bswap32(v) : v;
}

uint64_t CdrReader::u64() {
  align(8);
  if (!need(8)) return 0;
  uint64_t v;
  std::memcpy(&v, base_ + pos_, 8);
  pos_ += 8;
  return swap_ ? __builtin_bswap64(v) : v;
}

std::string CdrReader::string() {
  uint32_t n = u32();  // includes the terminating NUL
  if (err_) return {};
  // The length counts the NUL, so "" is encoded as length 1 and a length of 0 is malformed.
  if (n == 0) {
    fail("string without terminator");
    return {};
  }
  if (!need(n)) return {};
  const char* p = reinterpret_cast<const char*>(base_ + pos_);
  // The last counted byte has to be the NUL and is dropped from the result: length 4 with "abc\0"
  // gives "abc".
  if (p[n - 1] != '\0') {
    fail("string without terminator");
    return {};
  }
  pos_ += n;
  return std::string(p, n - 1);
}

uint32_t CdrReader::sequenceLength(size_t minElementSize, bool primitiveElements) {
  // Under XCDR2 a sequence of non-primitive elements starts with a 4-byte size, which is read and
  // ignored.
  if (xcdr2_ && !primitiveElements) u32();  // DHEADER: byte size of what follows
  uint32_t n = u32();
  if (err_) return 0;
  // Dividing avoids overflow in n * minElementSize. With 100 bytes left and elements of at least
  // 36 bytes, n can be at most 2, so a length of 3 fails before any resize.
  if (minElementSize > 0 && n > (size_ - pos_) / minElementSize) {
    fail("sequence longer than the message");
    return 0;
  }
  return n;
}

const uint8_t* CdrReader::byteSequence(uint32_t& n) {
  n = sequenceLength(1, true);
  if (err_ || !need(n)) return nullptr;
  const uint8_t* p = base_ + pos_;
  pos_ += n;
  return p;
}

void CdrReader::bytes(std::vector<uint8_t>& out) {
  uint32_t n;
  if (const uint8_t* p = byteSequence(n)) out.assign(p, p + n);
}

void CdrReader::bytes(Bytes& out) {
  uint32_t n;
  const uint8_t* p = byteSequence(n);
  if (p == nullptr) return;
  // A view shares the reader's keeper, so the bytes outlive the reader. Without a keeper they are
  // copied.
  out = keeper_ ? Bytes::View(p, n, keeper_) : Bytes(std::vector<uint8_t>(p, p + n));
}

// ---- kelvanor_h26x_msgs/msg/MultiCompressed ---------------------------------

namespace kelvanor_h26x_msgs {
namespace {

void readHeader(CdrReader& r, std_msgs::Header& h) {
  h.stamp.sec = r.i32();
  h.stamp.nanosec = r.u32();
  h.frame_id = r.string();
}

void readStrings(CdrReader& r, std::vector<std::string>& out) {
  // 5 bytes is the smallest string: a 4-byte length plus the NUL.
  uint32_t n = r.sequenceLength(5, false);
  out.clear();
  out.reserve(n);
  for (uint32_t i = 0; i < n && r.ok(); i++) out.push_back(r.string());
}

void readMultiImage(CdrReader& r, MultiImage& m) {
  // 13 bytes is the smallest header: two 4-byte stamp fields plus a 5-byte empty frame_id.
  uint32_t n = r.sequenceLength(13, false);
  m.header.resize(n);
  for (uint32_t i = 0; i < n && r.ok(); i++) readHeader(r, m.header[i]);
  readStrings(r, m.topic_name);
  r.bytes(m.is_vaild);
  m.count = r.u64();
  m.height = r.u32();
  m.width = r.u32();
  m.encoding = r.string();
  m.is_bigendian = r.u8();
  m.step = r.u32();
  r.bytes(m.data);
}

void readOriginalImage(CdrReader& r, OriginalImage& m) {
  readStrings(r, m.topic_name);
  r.bytes(m.is_valid);
  m.count = r.u64();
  m.height = r.u32();
  m.width = r.u32();
  m.encoding = r.string();
  m.is_bigendian = r.u8();
  m.step = r.u32();
  r.bytes(m.data);
}

// A view keeps the whole sample alive. When the camera images are the
// smaller part of it (beside large original images, say), they get bytes of
// their own, so that whoever keeps them never holds more than twice their
// size.
void ownImagesOfALargerSample(MultiCompressed& m, size_t sampleSize) {
  size_t images = 0;
  for (const auto& im : m.h26x_images) images += im.data.size();
  // The sample size includes the 4-byte header. A 1000-byte sample with 300 image bytes gets
  // copies (300 < 700). With 600 image bytes the views stay (600 >= 400).
  if (images == 0 || images >= sampleSize - images) return;
  for (auto& im : m.h26x_images) im.data = std::vector<uint8_t>(im.data.begin(), im.data.end());
}

common::Error decodeMultiCompressed(const uint8_t* bytes, size_t size, Message& out,
                                    const std::shared_ptr<const void>& keeper) {
  auto* m = dynamic_cast<MultiCompressed*>(&out);
  if (m == nullptr) return common::Error::New("message is not a kelvanor_h26x_msgs/msg/MultiCompressed");
  CdrReader r(bytes, size, keeper);
  readHeader(r, m->header);
  // Smallest encoded elements: 40 and 36 bytes; the check only bounds allocation.
  uint32_t n = r.sequenceLength(36, false);
  m->h26x_images.resize(n);
  // The loops stop at the first error and leave later elements default; the caller gets the error.
  for (uint32_t i = 0; i < n && r.ok(); i++) readMultiImage(r, m->h26x_images[i]);
  n = r.sequenceLength(32, false);
  m->original_images.resize(n);
  for (uint32_t i = 0; i < n && r.ok(); i++) readOriginalImage(r, m->original_images[i]);
  // Only views need this step, because without a keeper the images are already copies.
  if (r.ok() && keeper) ownImagesOfALargerSample(*m, size);
  return r.error();
}

// The C sample for a write borrows the message's buffers: DDS only reads
// them while it serializes, inside dds_write.
struct CSample {
  std::vector<std_msgs_msg_dds__Header_> headers;
  std::vector<char*> strings;
  std::vector<kelvanor_h26x_msgs_msg_dds__MultiImage_> images;
  std::vector<kelvanor_h26x_msgs_msg_dds__OriginalImage_> originals;
};

char* cstr(const std::string& s) { return const_cast<char*>(s.c_str()); }

template <class Seq, class T>
void borrowBuilt(Seq& seq, T* first, size_t n) {
  // Setting _release to false keeps DDS from freeing the borrowed buffer. Length and maximum both
  // equal the element count.
  seq._maximum = seq._length = static_cast<uint32_t>(n);
  seq._buffer = first;
  seq._release = false;
}

template <class Seq, class T>
void borrow(Seq& seq, const std::vector<T>& v) {
  // Constness is cast away because the generated sequence type has a non-const buffer pointer.
  borrowBuilt(seq, const_cast<T*>(v.data()), v.size());
}

template <class Seq>
void borrow(Seq& seq, const Bytes& b) {
  borrowBuilt(seq, const_cast<uint8_t*>(b.data()), b.size());
}

std_msgs_msg_dds__Header_ toC(const std_msgs::Header& h) {
  std_msgs_msg_dds__Header_ c{};
  c.stamp.sec = h.stamp.sec;
  c.stamp.nanosec = h.stamp.nanosec;
  // frame_id points into the C++ string, so the header has to outlive the write.
  c.frame_id = cstr(h.frame_id);
  return c;
}

common::Error writeMultiCompressed(dds_entity_t writer, const Message& in) {
  const auto* m = dynamic_cast<const MultiCompressed*>(&in);
  if (m == nullptr) return common::Error::New("message is not a kelvanor_h26x_msgs/msg/MultiCompressed");
  CSample s;
  // Reserve first: the C sequences point into these vectors.
  size_t headers = 0, strings = 0;
  for (const auto& im : m->h26x_images) {
    headers += im.header.size();
    strings += im.topic_name.size();
  }
  for (const auto& om : m->original_images) strings += om.topic_name.size();
  s.headers.reserve(headers);
  s.strings.reserve(strings);
  s.images.reserve(m->h26x_images.size());
  s.originals.reserve(m->original_images.size());

  auto addStrings = [&s](const std::vector<std::string>& v) {
    // The first slot is taken before the pushes. Capacity was reserved, so the slot stays valid
    // and marks where this image's strings begin.
    char** first = s.strings.data() + s.strings.size();
    for (const auto& t : v) s.strings.push_back(cstr(t));
    return first;
  };
  for (const auto& im : m->h26x_images) {
    kelvanor_h26x_msgs_msg_dds__MultiImage_ c{};
    // After the reservation push_back does not reallocate, so firstHeader keeps the address of
    // this image's first header.
    auto* firstHeader = s.headers.data() + s.headers.size();
    for (const auto& h : im.header) s.headers.push_back(toC(h));
    borrowBuilt(c.header, firstHeader, im.header.size());
    borrowBuilt(c.topic_name, addStrings(im.topic_name), im.topic_name.size());
    borrow(c.is_vaild, im.is_vaild);
    c.count = im.count;
    c.height = im.height;
    c.width = im.width;
    c.encoding = cstr(im.encoding);
    c.is_bigendian = im.is_bigendian;
    c.step = im.step;
    borrow(c.data, im.data);
    s.images.push_back(c);
  }
  for (const auto& om : m->original_images) {
    kelvanor_h26x_msgs_msg_dds__OriginalImage_ c{};
    borrowBuilt(c.topic_name, addStrings(om.topic_name), om.topic_name.size());
    borrow(c.is_valid, om.is_valid);
    c.count = om.count;
    c.height = om.height;
    c.width = om.width;
    c.encoding = cstr(om.encoding);
    c.is_bigendian = om.is_bigendian;
    c.step = om.step;
    borrow(c.data, om.data);
    s.originals.push_back(c);
  }
  kelvanor_h26x_msgs_msg_dds__MultiCompressed_ top{};
  top.header = toC(m->header);
  borrowBuilt(top.h26x_images, s.images.data(), s.images.size());
  borrowBuilt(top.original_images, s.originals.data(), s.originals.size());
  dds_return_t rc = dds_write(writer, &top);
  if (rc != DDS_RETCODE_OK) return common::Errorf("publish failed: %s", dds_strretcode(rc));
  return {};
}

}  // namespace

const MessageType& MultiCompressedType() {
  // A function-local static, built once on first use and shared by every caller.
  static const MessageType type{
      "kelvanor_h26x_msgs/msg/MultiCompressed",
      &kelvanor_h26x_msgs_msg_dds__MultiCompressed__desc,
      [] { return std::unique_ptr<Message>(new MultiCompressed()); },
      &decodeMultiCompressed,
      &writeMultiCompressed,
  };
  return type;
}

}  // namespace kelvanor_h26x_msgs
}  // namespace ros2
