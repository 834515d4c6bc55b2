/*
 * Holds the camera publisher's testable pieces. `ParseOptions` turns argv and the ROS_DOMAIN_ID
 * value into `Options`. `H264PictureSize` finds an SPS NAL in an Annex B stream, strips its
 * emulation-prevention bytes and reads the coded size with the `Bits` Exp-Golomb reader.
 * `MakeMessage` then packs a batch of access units, each tagged with that size and a running
 * count, into one timestamped message.
 */
#include "tools/camera-pub/camera_pub.h"

#include <chrono>
#include <cstdlib>

namespace camerapub {

namespace {

// Succeeds only if strtod consumed the whole non-empty string, so "12.5x" and "" are rejected.
bool parseNumber(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

// Allows digits only, and at most 19 of them. Any 19-digit value fits in uint64_t, so stoull
// cannot throw here.
bool parseUnsigned(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
  out = std::stoull(s);
  return true;
}

// Bit reader over an RBSP (emulation prevention bytes removed).
class Bits {
 public:
  explicit Bits(std::string rbsp) : b_(std::move(rbsp)) {}
  bool ok() const { return ok_; }
  // Reads `n` bits, most significant bit first. Reading past the end sets `ok_` false and yields
  // zero bits.
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | bit();
    return v;
  }
  // Unsigned Exp-Golomb: count leading zeros z, then read z more bits, giving 2^z - 1 + those
  // bits. For example, bits 00111 give z = 2 and 3 + 3 = 6. More than 31 zeros could not fit, so
  // that marks the reader as failed.
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return ((1u << zeros) - 1) + u(zeros);
  }
  // Signed mapping of the ue value: 1 → 1, 2 → -1, 3 → 2, 4 → -2, 0 → 0.
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      ok_ = false;
      return 0;
    }
    // Bit `pos_ % 8` of the byte, counted from the most significant end.
    uint32_t v = (static_cast<uint8_t>(b_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
    pos_++;
    return v;
  }
  std::string b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<PictureSize> parseSps(std::string_view nal) {
  std::string rbsp;
  int zeros = 0;
  // Index 0 is the NAL header, so the RBSP starts at byte 1. A 0x03 that follows two zeros is an
  // emulation-prevention byte and is dropped, so 00 00 03 01 becomes 00 00 01.
  for (size_t i = 1; i < nal.size(); i++) {  // after the NAL header byte
    uint8_t c = static_cast<uint8_t>(nal[i]);
    if (zeros >= 2 && c == 3) {  // emulation prevention byte
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    rbsp.push_back(static_cast<char>(c));
  }
  Bits b(std::move(rbsp));
  // profile_idc. The high profiles listed below carry chroma format, bit depths and optional
  // scaling lists before the common fields.
  uint32_t profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // seq_parameter_set_id
  // Without those fields the chroma format is 1, which is 4:2:0.
  uint32_t chroma = 1;
  bool separatePlanes = false;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chroma = b.ue();
    if (chroma == 3) separatePlanes = b.u(1);
    b.ue();
    b.ue();
    b.u(1);
    if (b.u(1)) {  // scaling matrices
      // There are 8 scaling lists, or 12 for 4:4:4. The first 6 have 16 entries (4x4) and the rest
      // 64 (8x8). Each entry is read as a signed delta until the next value becomes 0, so they
      // must be consumed to stay in step with the bits that follow.
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); i++) {
        if (!b.u(1)) continue;
        int size = i < 6 ? 16 : 64, last = 8, next = 8;
        for (int j = 0; j < size && b.ok(); j++) {
          if (next != 0) next = (last + b.se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  b.ue();  // log2_max_frame_num_minus4
  // pic_order_cnt_type decides which extra fields follow. Type 2 has none.
  uint32_t pocType = b.ue();
  if (pocType == 0) {
    b.ue();
  } else if (pocType == 1) {
    b.u(1);
    b.se();
    b.se();
    uint32_t n = b.ue();
    for (uint32_t i = 0; i < n && b.ok(); i++) b.se();
  }
  b.ue();  // max_num_ref_frames
  b.u(1);
  // Width in macroblocks and height in map units, each stored minus one.
  uint32_t wMbs = b.ue() + 1, hMaps = b.ue() + 1;
  uint32_t frameMbsOnly = b.u(1);
  // With frame_mbs_only 0, a map unit is a field pair, so the height is doubled below.
  if (!frameMbsOnly) b.u(1);
  b.u(1);
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (b.u(1)) {
    cl = b.ue();
    cr = b.ue();
    ct = b.ue();
    cb = b.ue();
  }
  // Any read past the end makes the whole result absent rather than a partly parsed size.
  if (!b.ok()) return std::nullopt;
  uint32_t arrayType = separatePlanes ? 0 : chroma;
  // The crop offsets are in chroma sample units: 2 horizontally unless 4:4:4 or
  // monochrome/separate planes. Vertically it is 2 only for 4:2:0, and doubled again for field
  // coding.
  uint32_t cropX = arrayType == 0 ? 1 : (chroma == 3 ? 1 : 2);
  uint32_t cropY = (arrayType == 0 ? 1 : (chroma == 1 ? 2 : 1)) * (2 - frameMbsOnly);
  PictureSize s;
  // For example, a 322-wide picture is 21 macroblocks (336) with a right crop of 7: 336 - 2 × 7 =
  // 322.
  s.width = wMbs * 16 - cropX * (cl + cr);
  s.height = (2 - frameMbsOnly) * hMaps * 16 - cropY * (ct + cb);
  return s;
}

}  // namespace

common::Result<Options> ParseOptions(const std::vector<std::string>& args, const char* envDomain) {
  Options o;
  uint64_t n = 0;
  // An environment value that is not a number from 0 to 232 is ignored, and the domain stays 0.
  if (envDomain && parseUnsigned(envDomain, n) && n <= 232) o.domain = static_cast<int>(n);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--loop") {
      o.loop = true;
      continue;
    }
    // Every option except --loop takes a value, so a trailing option with nothing after it is an
    // error. An unknown option also consumes the next argument before it is rejected.
    if (i + 1 >= args.size()) return common::Errorf("%s needs a value", a);
    const std::string& v = args[++i];
    double d = 0;
    if (a == "--file") {
      o.file = v;
    } else if (a == "--topic") {
      o.topic = v;
    } else if (a == "--domain") {
      if (!parseUnsigned(v, n) || n > 232) return common::Errorf("--domain: not a domain id: %s", v);
      o.domain = static_cast<int>(n);
    } else if (a == "--rate") {
      if (!parseNumber(v, d) || d < 0) return common::Errorf("--rate: not a rate: %s", v);
      o.rate = d;
    } else if (a == "--images-per-message") {
      if (!parseUnsigned(v, n) || n == 0 || n > 1000) return common::Errorf("--images-per-message: not a count: %s", v);
      o.imagesPerMessage = static_cast<int>(n);
    } else if (a == "--count") {
      if (!parseUnsigned(v, n)) return common::Errorf("--count: not a count: %s", v);
      o.count = n;
    } else {
      return common::Errorf("unknown option %s", a);
    }
  }
  // The required options are checked only after all arguments, so they may appear in any order.
  if (o.file.empty()) return common::Error::New("--file is required");
  if (o.topic.empty()) return common::Error::New("--topic is required");
  return o;
}

std::optional<PictureSize> H264PictureSize(std::string_view s) {
  // `i + 3 < size` ensures a header byte follows the start code. The leading zero of a four-byte
  // start code is simply skipped over.
  for (size_t i = 0; i + 3 < s.size(); i++) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    size_t start = i + 3;
    // NAL type 7 is a sequence parameter set.
    if ((static_cast<uint8_t>(s[start]) & 0x1f) != 7) continue;
    size_t end = s.find(std::string_view("\0\0\1", 3), start);
    if (end == std::string_view::npos) end = s.size();
    // The SPS runs up to the next start code. If it does not parse, the scan goes on to the next
    // SPS.
    if (auto size = parseSps(s.substr(start, end - start))) return size;
  }
  return std::nullopt;
}

ros2::kelvanor_h26x_msgs::MultiCompressed MakeMessage(const std::vector<std::string_view>& units, uint64_t firstCount,
                                                      PictureSize size) {
  ros2::kelvanor_h26x_msgs::MultiCompressed m;
  // The wall-clock time is split into whole seconds and the nanoseconds left over.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  m.header.stamp.sec = static_cast<int32_t>(secs.count());
  m.header.stamp.nanosec = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  m.header.frame_id = "camera";
  m.h26x_images.resize(units.size());
  for (size_t i = 0; i < units.size(); i++) {
    auto& im = m.h26x_images[i];
    // Counts run on across messages: with 4 images each, the second message numbers 4 to 7.
    im.count = firstCount + i;
    im.height = size.height;
    im.width = size.width;
    im.encoding = "h264";
    // Copies the unit's bytes, start codes included, so the message does not point into the file
    // buffer.
    im.data = std::vector<uint8_t>(units[i].begin(), units[i].end());
  }
  return m;
}

}  // namespace camerapub
