// Test and benchmark support: keep DDS traffic on loopback and give every
// process a domain id of its own, so concurrent tests never see each other;
// find where a reader keeps a received sample's bytes.
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <span>
#include <string>

namespace ros2::ddstest {

// The Cyclone configuration that confines discovery and data to 127.0.0.1
// (no multicast; peers found by unicast on the loopback address).
std::string LoopbackConfig();

// Sets CYCLONEDDS_URI to the loopback configuration (in this process, and
// so in the children it starts) unless `keepExisting` and it is already set.
void UseLoopback(bool keepExisting = false);

// A DDS domain id (1..232) that no other process using this function holds;
// held until the process exits. Also calls UseLoopback(). Aborts when every
// id is taken.
int ExclusiveDomain();

// Where the oldest message waiting in `reader` has its serialized bytes
// (encapsulation header included), without taking it: they stay there until
// the sample is released. Waits for one up to a generous bound; empty when
// none arrives.
std::span<const uint8_t> WaitForSampleBytes(dds_entity_t reader);

}  // namespace ros2::ddstest
