/*
 * Tests `SplitAccessUnits` on hand-built H.264 streams and on real encoder output. The
 * real-encoder cases write a test pattern to a temporary file with ffmpeg, read it back, and check
 * three things: one unit per picture, units that exactly tile the stream, and parameter sets only
 * at key pictures.
 */
#include "tools/annexb/annexb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using annexb::Codec;
using annexb::SplitAccessUnits;

// Builds the string byte by byte, so zero bytes are kept, which a string literal would cut off.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(SplitAccessUnits, HandMadeStreams) {
  // H.264 NAL headers: 0x09 AUD, 0x67 SPS, 0x68 PPS, 0x06 SEI, 0x65 IDR slice,
  // 0x41 non-IDR slice. A slice byte 0x88 has first_mb_in_slice 0, 0x40 not.
  const std::string sps = bytes({0, 0, 0, 1, 0x67, 0x42});
  // Three-byte start code, unlike `sps`, so that both start-code lengths are split.
  const std::string pps = bytes({0, 0, 1, 0x68, 0xce});
  // 0x88 has its top bit set, which is the one-bit code for first_mb_in_slice 0. That makes this
  // slice the start of a picture.
  const std::string idr = bytes({0, 0, 1, 0x65, 0x88, 0x10});
  // 0x40 has its top bit clear, so first_mb_in_slice is not 0 and this slice continues the IDR
  // picture before it.
  const std::string idrSecondSlice = bytes({0, 0, 1, 0x65, 0x40, 0x11});
  const std::string p1 = bytes({0, 0, 0, 1, 0x41, 0x9a, 0x01});
  const std::string aud = bytes({0, 0, 0, 1, 0x09, 0xf0});
  const std::string p2 = bytes({0, 0, 1, 0x41, 0x9a, 0x02, 0x00});

  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  // Each case gives the input and the exact units expected, including their start codes.
  const Case cases[] = {
      {"empty", "", {}},
      {"no start code", bytes({1, 2, 3, 4}), {}},
      {"leading garbage skipped", bytes({7, 7}) + idr, {idr}},
      {"parameter sets stay with their picture", sps + pps + idr + p1, {sps + pps + idr, p1}},
      {"second slice of a picture stays", sps + idr + idrSecondSlice + p1, {sps + idr + idrSecondSlice, p1}},
      {"delimiter opens a unit", idr + aud + p2, {idr, aud + p2}},
      // p2 ends in a zero byte, which is trailing data of p2, not a start.
      {"trailing zero stays with its unit", p2 + p1, {p2, p1}},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    auto got = SplitAccessUnits(c.stream);
    // A size mismatch ends the case, so the indexing below never runs past `want`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::string(got[i]), c.want[i]) << "unit " << i;
  }
}

// Encodes `frames` pictures of a test pattern with the real encoder.
std::string encode(const std::string& codecArgs, const std::string& format, int frames) {
  // The directory is named after the process id so that test processes running in parallel do not
  // share the output file.
  auto dir = std::filesystem::temp_directory_path() / ("annexb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / ("stream." + format);
  // `-g 30` asks for a key picture every 30 frames, which is why units 0, 30 and 60 carry
  // parameter sets below.
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30 -frames:v " +
                    std::to_string(frames) + " -pix_fmt yuv420p -g 30 " + codecArgs + " -f " + format + " " +
                    out.string();
  // A failed encode leaves an empty or missing file, which the `ASSERT_FALSE(stream.empty())` in
  // the caller then stops on.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return s;
}

TEST(SplitAccessUnits, OnePicturePerUnitFromTheRealEncoder) {
  struct Case {
    const char* name;
    std::string args;
    std::string format;
    Codec codec;
  };
  // The second case adds access unit delimiters and four slices per picture, so that both the
  // delimiter rule and the later-slice rule are used. The H.265 case repeats headers at every key
  // picture and turns off B-frames.
  const Case cases[] = {
      {"h264", "-c:v libx264", "h264", Codec::H264},
      {"h264 with delimiters and slices", "-c:v libx264 -x264-params aud=1:slices=4", "h264", Codec::H264},
      {"h265", "-c:v libx265 -x265-params log-level=none:repeat-headers=1:bframes=0", "hevc", Codec::H265},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 65 frames, key pictures fall at frames 0, 30 and 60.
    std::string stream = encode(c.args, c.format, 65);
    ASSERT_FALSE(stream.empty());
    auto units = SplitAccessUnits(stream, c.codec);
    ASSERT_EQ(units.size(), 65u);
    // Units tile the stream exactly; key pictures (with parameter sets) open
    // units 0, 30 and 60.
    size_t total = 0;
    for (auto u : units) total += u.size();
    EXPECT_EQ(total, stream.size());
    for (size_t i = 0; i < units.size(); ++i) {
      std::string_view u = units[i];
      // For H.264 this looks for header byte 0x67 (SPS). For H.265 it looks for the two-byte
      // header 0x42 0x01, whose type field (0x42 >> 1) & 0x3f is 33, the SPS type.
      bool hasSps = c.codec == Codec::H264 ? u.find(bytes({0, 0, 1, 0x67})) != std::string_view::npos
                                           : u.find(bytes({0, 0, 1, 0x42, 0x01})) != std::string_view::npos;
      // A unit must carry an SPS exactly when its index is a multiple of 30.
      EXPECT_EQ(hasSps, i % 30 == 0) << "unit " << i;
    }
  }
}

}  // namespace
