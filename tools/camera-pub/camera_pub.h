// The camera publisher's parts: its command line, the picture size from an
// H.264 sequence parameter set, and the messages it makes of access units.
// The executable (main.cpp) publishes them at a rate; the tests use these
// pieces directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/ros2/messages.h"

namespace camerapub {

struct Options {
  std::string file;
  std::string topic;
  int domain = 0;
  double rate = 30;          // frames per second; 0 publishes as fast as it can
  int imagesPerMessage = 1;
  bool loop = false;
  std::optional<uint64_t> count;  // messages
};

// Parses `camera-pub --file F --topic T [--domain N] [--rate FPS]
// [--images-per-message K] [--loop] [--count M]`. `envDomain` is
// ROS_DOMAIN_ID (may be null), the default of --domain.
common::Result<Options> ParseOptions(const std::vector<std::string>& args, const char* envDomain);

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size the first sequence parameter set of an H.264 Annex B stream
// announces (cropping applied); absent when there is none that parses.
std::optional<PictureSize> H264PictureSize(std::string_view stream);

// One message of `units` (access units, each one image), numbered from
// `firstCount` on.
ros2::kelvanor_h26x_msgs::MultiCompressed MakeMessage(const std::vector<std::string_view>& units,
                                                      uint64_t firstCount, PictureSize size);

}  // namespace camerapub
