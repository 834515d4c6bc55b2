// camera-pub: publishes an H.264 Annex B file as the robot camera does, one
// access unit per image, several images per `MultiCompressed` message.
//
//   camera-pub --file F --topic T [--domain N] [--rate FPS]
//              [--images-per-message K] [--loop] [--count M]
//
// Runs until the file (or M messages) is done, or forever with --loop. It
// waits up to 5 s for a subscriber before the first message (and half a
// second more, so that the subscriber's side of the match is complete too:
// what a writer sends before that may count as history that a volatile
// reader never receives) and, before it exits, until every subscriber has
// acknowledged what was sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/ros2/rcl.h"
#include "tools/annexb/annexb.h"
#include "tools/camera-pub/camera_pub.h"

int main(int argc, char** argv) {
  auto opts = camerapub::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), std::getenv("ROS_DOMAIN_ID"));
  if (!opts.ok()) {
    std::cerr << "camera-pub: " << opts.error().text()
              << "\nusage: camera-pub --file F --topic T [--domain N] [--rate FPS] [--images-per-message K] [--loop]"
                 " [--count M]\n";
    return 2;
  }
  std::ifstream in(opts->file, std::ios::binary);
  if (!in) {
    std::cerr << "camera-pub: cannot read " << opts->file << "\n";
    return 1;
  }
  const std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string_view> units = annexb::SplitAccessUnits(stream, annexb::Codec::H264);
  if (units.empty()) {
    std::cerr << "camera-pub: no access units in " << opts->file << "\n";
    return 1;
  }
  const camerapub::PictureSize size = camerapub::H264PictureSize(stream).value_or(camerapub::PictureSize{});

  auto ctx = ros2::Context::New({}, opts->domain);
  if (!ctx.ok()) {
    std::cerr << "camera-pub: " << ctx.error().text() << "\n";
    return 1;
  }
  auto node = ros2::Node::New(*ctx, "camera_pub", "/");
  if (!node.ok()) {
    std::cerr << "camera-pub: " << node.error().text() << "\n";
    return 1;
  }
  auto pub = (*node)->NewPublisher(opts->topic, ros2::kelvanor_h26x_msgs::MultiCompressedType(), ros2::QosProfile{});
  if (!pub.ok()) {
    std::cerr << "camera-pub: " << pub.error().text() << "\n";
    return 1;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*pub)->MatchedSubscriptions() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if ((*pub)->MatchedSubscriptions() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const size_t k = static_cast<size_t>(opts->imagesPerMessage);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0, frame = 0;
  size_t next = 0;
  for (;;) {
    if (opts->count && sent >= *opts->count) break;
    if (next >= units.size()) {
      if (!opts->loop) break;
      next = 0;
    }
    std::vector<std::string_view> batch(units.begin() + next, units.begin() + std::min(units.size(), next + k));
    next += batch.size();
    if (opts->rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(frame / opts->rate)));
    }
    common::Error err = (*pub)->Publish(camerapub::MakeMessage(batch, frame, size));
    if (err) {
      std::cerr << "camera-pub: " << err.text() << "\n";
      return 1;
    }
    frame += batch.size();
    sent++;
  }
  dds_wait_for_acks((*pub)->writer(), DDS_SECS(10));
  std::printf("camera-pub: published %llu messages, %llu images\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(frame));
  return 0;
}
