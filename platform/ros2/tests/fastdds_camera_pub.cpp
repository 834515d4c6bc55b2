// A camera publisher as a ROS 2 Humble node on Fast DDS (the default
// middleware) sets it up: participant user data "enclave=/;", topic
// "rt/<name>" of "kelvanor_h26x_msgs::msg::dds_::MultiCompressed_" with the
// type support fastddsgen makes, reliable, volatile, keep last 10,
// asynchronous publishing and payloads that grow as needed. Only discovery
// is confined to loopback. It publishes the fixed messages the interop test
// expects, again and again like a camera, until it is terminated: what a
// writer sends while a reader is still being matched may count as history
// that a volatile reader never sees, so the test takes what arrives later.
//
//   fastdds-camera-pub DOMAIN TOPIC
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kelvanor_h26x_msgsPubSubTypes.h"

using namespace eprosima::fastdds::dds;
namespace msg = kelvanor_h26x_msgs::msg::dds_;

namespace {

// The same recipe as the test's expectation (fastdds_interop_test.cpp).
msg::MultiImage_ image(int i, size_t dataSize) {
  msg::MultiImage_ im;
  std::vector<std_msgs::msg::dds_::Header_> headers(2);
  headers[0].stamp().sec(1700000000 + i);
  headers[0].stamp().nanosec(123);
  headers[0].frame_id("frame" + std::to_string(i));
  headers[1].stamp().sec(-5);
  headers[1].stamp().nanosec(999999999u);
  im.header(headers);
  im.topic_name({"/cam/left", "", "/cam/right"});
  im.is_vaild({1, 0, 1});
  im.count(0xFEDCBA9876543210ull + i);
  im.height(1080);
  im.width(0xFFFFFFFFu);
  im.encoding("h264");
  im.is_bigendian(1);
  im.step(3840);
  std::vector<uint8_t> data(dataSize);
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(k * 31 + i);
  im.data(std::move(data));
  return im;
}

msg::MultiCompressed_ message(size_t dataSize) {
  msg::MultiCompressed_ m;
  m.header().stamp().sec(42);
  m.header().stamp().nanosec(7);
  m.header().frame_id("camera_link");
  for (int i = 0; i < 3; i++) m.h26x_images().push_back(image(i, dataSize * (i + 1)));
  msg::OriginalImage_ o;
  o.topic_name({"raw"});
  o.is_valid({1});
  o.count(3);
  o.height(2);
  o.width(1);
  o.encoding("rgb8");
  o.step(9);
  o.data({9, 8, 7});
  m.original_images({o, msg::OriginalImage_()});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fastdds-camera-pub DOMAIN TOPIC\n");
    return 2;
  }
  const int domain = std::atoi(argv[1]);
  const std::string topic = std::string("rt") + argv[2];

  DomainParticipantQos pqos;
  const std::string enclave = "enclave=/;";
  pqos.user_data().data_vec(std::vector<eprosima::fastrtps::rtps::octet>(enclave.begin(), enclave.end()));
  pqos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.push_back("127.0.0.1");
  pqos.transport().user_transports.push_back(udp);
  eprosima::fastrtps::rtps::Locator_t peer;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(peer, "127.0.0.1");
  pqos.wire_protocol().builtin.initialPeersList.push_back(peer);

  DomainParticipant* participant = DomainParticipantFactory::get_instance()->create_participant(domain, pqos);
  if (!participant) return 1;
  TypeSupport type(new msg::MultiCompressed_PubSubType());
  type.register_type(participant);
  Topic* t = participant->create_topic(topic, type.get_type_name(), TOPIC_QOS_DEFAULT);
  Publisher* publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.reliability().kind = RELIABLE_RELIABILITY_QOS;
  wq.durability().kind = VOLATILE_DURABILITY_QOS;
  wq.history().kind = KEEP_LAST_HISTORY_QOS;
  wq.history().depth = 10;
  wq.publish_mode().kind = ASYNCHRONOUS_PUBLISH_MODE;
  wq.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  wq.data_sharing().off();
  DataWriter* writer = publisher->create_datawriter(t, wq);
  if (!t || !publisher || !writer) return 1;

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  PublicationMatchedStatus st;
  while ((writer->get_publication_matched_status(st), st.current_count == 0)) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "fastdds-camera-pub: no subscriber\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A small message, then one with images of 100, 200 and 300 KB, which
  // travel in fragments.
  msg::MultiCompressed_ small = message(1000), large = message(100000);
  for (;;) {
    if (!writer->write(&small) || !writer->write(&large)) {
      std::fprintf(stderr, "fastdds-camera-pub: write failed\n");
      return 1;
    }
    writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(5, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
