#include "tools/annexb/annexb.h"

#include <cstdint>

namespace annexb {

namespace {

struct Nal {
  size_t begin;    // first byte of its start code (zero_byte included)
  size_t payload;  // first byte of the NAL header
};

// Every NAL unit's start. A 00 00 00 01 start code is a 3-byte one with a
// zero byte in front; the zero belongs to the NAL that follows.
std::vector<Nal> findNals(std::string_view s) {
  std::vector<Nal> nals;
  size_t i = 0;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      if (!nals.empty() && begin < nals.back().payload) begin = i;
      nals.push_back({begin, i + 3});
      i += 3;
    } else {
      ++i;
    }
  }
  return nals;
}

// Whether NAL `n` (payload at `p`, `len` bytes) opens a new access unit,
// given that a picture's slice came before it in the current unit.
bool startsUnit(std::string_view s, size_t p, size_t len, Codec codec) {
  if (len == 0) return false;
  auto byte = [&](size_t k) { return k < len ? static_cast<uint8_t>(s[p + k]) : uint8_t{0}; };
  if (codec == Codec::H264) {
    int type = byte(0) & 0x1f;
    if (type == 1 || type == 5) return (byte(1) & 0x80) != 0;  // first_mb_in_slice == 0
    return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
  }
  int type = (byte(0) >> 1) & 0x3f;
  if (type <= 31) return (byte(2) & 0x80) != 0;  // first_slice_segment_in_pic_flag
  return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

bool isPicture(std::string_view s, size_t p, size_t len, Codec codec) {
  if (len == 0) return false;
  uint8_t h = static_cast<uint8_t>(s[p]);
  if (codec == Codec::H264) {
    int type = h & 0x1f;
    return type >= 1 && type <= 5;
  }
  return ((h >> 1) & 0x3f) <= 31;
}

}  // namespace

std::vector<std::string_view> SplitAccessUnits(std::string_view stream, Codec codec) {
  std::vector<std::string_view> units;
  std::vector<Nal> nals = findNals(stream);
  if (nals.empty()) return units;
  size_t unitBegin = nals[0].begin;
  bool sawPicture = false;
  for (size_t k = 0; k < nals.size(); ++k) {
    size_t end = k + 1 < nals.size() ? nals[k + 1].begin : stream.size();
    size_t len = end - nals[k].payload;
    if (sawPicture && startsUnit(stream, nals[k].payload, len, codec)) {
      units.push_back(stream.substr(unitBegin, nals[k].begin - unitBegin));
      unitBegin = nals[k].begin;
      sawPicture = false;
    }
    sawPicture = sawPicture || isPicture(stream, nals[k].payload, len, codec);
  }
  units.push_back(stream.substr(unitBegin));
  return units;
}

}  // namespace annexb
