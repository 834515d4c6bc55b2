// Splits an H.264 or H.265 Annex B byte stream (NAL units behind start codes
// 00 00 01 / 00 00 00 01) into access units, one coded picture each, the way
// a camera delivers them. Pure function; the views point into the input.
#pragma once

#include <string_view>
#include <vector>

namespace annexb {

enum class Codec { H264, H265 };

// The access units of `stream`, each with its start codes, in order. Bytes
// before the first start code are skipped.
std::vector<std::string_view> SplitAccessUnits(std::string_view stream, Codec codec = Codec::H264);

}  // namespace annexb
