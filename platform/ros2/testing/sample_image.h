// Test helper: a camera image with every field set to a value that shows a
// decoding fault (both header entries, an empty topic name, a 64-bit count
// above 2^63, a width of 2^32 - 1, negative seconds, a patterned payload).
// The Fast DDS stand-in publisher builds the same image in its own types.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ros2/messages.h"

namespace ros2::ddstest {

inline kelvanor_h26x_msgs::MultiImage SampleImage(int i, size_t dataSize) {
  kelvanor_h26x_msgs::MultiImage im;
  im.header = {{{1700000000 + i, 123u}, "frame" + std::to_string(i)}, {{-5, 999999999u}, ""}};
  im.topic_name = {"/cam/left", "", "/cam/right"};
  im.is_vaild = {1, 0, 1};
  im.count = 0xFEDCBA9876543210ull + i;
  im.height = 1080;
  im.width = 0xFFFFFFFFu;
  im.encoding = "h264";
  im.is_bigendian = 1;
  im.step = 3840;
  std::vector<uint8_t> data(dataSize);
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(k * 31 + i);
  im.data = std::move(data);
  return im;
}

}  // namespace ros2::ddstest
