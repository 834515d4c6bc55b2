/*
 * Validates registrations and stores them in a map ordered by name, and builds the method listing
 * that reflection reads. A bad registration prints a message and aborts the process instead of
 * returning an error.
 */
#include "reverse-tunnel/registry.h"

#include <cstdio>
#include <cstdlib>

namespace tunnel {

namespace {
// A registration error is a programming error: stop with a message.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  // `abort` does not flush stdio streams, so the message is flushed first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void serviceTable::add(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) {
  // Rejects a null implementation. A description with no handler type accepts any non-null
  // implementation.
  if (!impl || (desc->handlerType != nullptr && !desc->handlerType(*impl))) {
    fatal(common::Sprintf("tunnel: RegisterService found an implementation of %s that lacks its handler type",
                          desc->serviceName));
  }
  if (services_.count(desc->serviceName) != 0) {
    fatal(common::Sprintf("tunnel: RegisterService found duplicate service registration for %q", desc->serviceName));
  }
  services_.emplace(desc->serviceName, entry{desc, std::move(impl)});
}

const serviceTable::entry* serviceTable::find(const std::string& serviceName) const {
  auto it = services_.find(serviceName);
  return it == services_.end() ? nullptr : &it->second;
}

ServiceInfoMap serviceTable::info() const {
  ServiceInfoMap out;
  for (const auto& [name, e] : services_) {
    ServiceInfo info;
    // Unary methods are listed as streaming in neither direction; streaming methods follow with
    // their flags, each group in description order.
    for (const MethodDesc& m : e.desc->methods) info.methods.push_back({m.methodName, false, false});
    for (const StreamDesc& s : e.desc->streams) info.methods.push_back({s.streamName, s.clientStreams, s.serverStreams});
    info.metadata = e.desc->metadata;
    out.emplace(name, std::move(info));
  }
  return out;
}

}  // namespace tunnel
