// Service registry: how a gRPC service is described to a transport that is
// not the gRPC runtime's own server (the reverse tunnel), and how it is
// registered there.
//
// A `ServiceDesc` names a service, its unary methods and its streaming
// methods with their handlers, the handler interface that an implementation
// must provide, and a metadata value (the schema file name). Implementations
// are type-erased as `ServiceImpl`; the registrar checks each one against
// the description's handler type when it is registered. A description is
// immutable and usually a process-wide constant; handlers may run on any
// thread, concurrently.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"

namespace tunnel {

// Base of every service implementation that a registrar accepts.
class ServiceImpl {
 public:
  virtual ~ServiceImpl() = default;
};

// The server side of one streaming call, as its handler sees it. One task
// may receive while another sends; each direction takes one caller at a time.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // The call context: request metadata, deadline, cancellation.
  virtual common::ContextPtr Context() = 0;
  // Fills `msg` with the next request; the end-of-stream error
  // (common::ErrEOF()) once the peer has sent its last one.
  virtual common::Error RecvMsg(google::protobuf::Message& msg) = 0;
  // Merges `md` into the response headers and sends them now.
  virtual common::Error SendHeader(const common::Metadata& md) = 0;
  // Sends one response message (the headers first, when not yet sent).
  virtual common::Error SendMsg(const google::protobuf::Message& msg) = 0;
  // Merges `md` into the response headers still to be sent.
  virtual common::Error SetHeader(const common::Metadata& md) = 0;
  // Merges `md` into the trailers; ignored once the call has finished.
  virtual void SetTrailer(const common::Metadata& md) = 0;
};

// Fills a request message from the call; supplied by the transport.
using Decoder = std::function<common::Error(google::protobuf::Message& request)>;

// A unary handler: decodes its request with `decode`, calls the
// implementation and gives the response or the error.
using UnaryHandler = std::function<common::Result<std::unique_ptr<google::protobuf::Message>>(
    ServiceImpl& impl, const common::ContextPtr& ctx, const Decoder& decode)>;

// A streaming handler: runs the whole call on `stream`; its result ends it.
using StreamHandler = std::function<common::Error(ServiceImpl& impl, ServerStream& stream)>;

// Whether an implementation provides a service's handler interface.
using HandlerType = bool (*)(const ServiceImpl& impl);

// The HandlerType of the interface `Interface`.
template <class Interface>
bool Implements(const ServiceImpl& impl) {
  return dynamic_cast<const Interface*>(&impl) != nullptr;
}

struct MethodDesc {
  std::string methodName;  // "StartPull"
  UnaryHandler handler;
};

struct StreamDesc {
  std::string streamName;  // "ServerReflectionInfo"
  StreamHandler handler;
  bool serverStreams = false;
  bool clientStreams = false;
};

struct ServiceDesc {
  std::string serviceName;  // full name, "vendrel.Vendrel"
  HandlerType handlerType = nullptr;
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  std::string metadata;  // the schema file, "cloud/vendrel.proto"
};

// A method as `GetServiceInfo` lists it.
struct MethodInfo {
  std::string name;
  bool isClientStream = false;
  bool isServerStream = false;
};

struct ServiceInfo {
  std::vector<MethodInfo> methods;  // unary methods first, then streaming ones
  std::string metadata;
};

// Full service name to its information.
using ServiceInfoMap = std::map<std::string, ServiceInfo>;

// Anything that services can be registered on.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Registers `impl` under `desc->serviceName`; `desc` must outlive the
  // registrar. A second registration under one name, or an implementation
  // that lacks the description's handler type, stops the process.
  virtual void RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) = 0;
};

// A registrar that also lists what it holds (what server reflection needs).
class ServiceLister : public ServiceRegistrar {
 public:
  virtual ServiceInfoMap GetServiceInfo() const = 0;
};

// The registered services of one server, keyed by full service name. Not
// locked: every registration must be complete before the table is read from
// other threads, and none may happen while it is.
class serviceTable {
 public:
  struct entry {
    const ServiceDesc* desc;
    std::shared_ptr<ServiceImpl> impl;
  };

  // Stops the process on a duplicate name or a wrong implementation.
  void add(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl);
  // The service of that exact name, or null.
  const entry* find(const std::string& serviceName) const;
  ServiceInfoMap info() const;

 private:
  std::map<std::string, entry> services_;
};

}  // namespace tunnel
