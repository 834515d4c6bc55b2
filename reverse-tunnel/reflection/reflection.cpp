/*
 * Serves `ServerReflectionInfo`: a loop reads each request, echoes its host and the request
 * itself, and fills exactly one answer field according to the request kind. Files and extensions
 * are looked up in the process's generated descriptor pool. Service names come from the registered
 * server through a weak pointer, so a server that is gone yields an empty list. A per-stream set
 * of sent file names keeps later answers from repeating dependencies.
 * `ServerReflection_ServiceDesc` describes one streaming method whose handler casts the
 * type-erased implementation back to this class.
 */
#include "reverse-tunnel/reflection/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.pb.h"

namespace tunnel::reflection {

namespace {

namespace pb = grpc::reflection::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

class serverReflectionServer final : public ServiceImpl {
 public:
  explicit serverReflectionServer(std::weak_ptr<ServiceLister> server)
      : server_(std::move(server)), pool_(DescriptorPool::generated_pool()) {}

  // Answers each request of the stream in turn until the peer ends it.
  common::Error ServerReflectionInfo(ServerStream& stream) const {
    // Local to one call, so every new stream starts empty and gets full dependency sets again.
    std::set<std::string> sentFiles;  // files this stream has received
    for (;;) {
      pb::ServerReflectionRequest req;
      // End of stream from the peer is the normal finish and is returned as no error; any other
      // receive error ends the call with that error.
      if (common::Error err = stream.RecvMsg(req)) return err == common::ErrEOF() ? common::Error() : err;
      pb::ServerReflectionResponse resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      // Never fails: lookup failures become an `error_response` and the loop goes on to the next
      // request.
      answer(req, sentFiles, resp);
      if (common::Error err = stream.SendMsg(resp)) return err;
    }
  }

 private:
  void answer(const pb::ServerReflectionRequest& req, std::set<std::string>& sentFiles,
              pb::ServerReflectionResponse& resp) const {
    switch (req.message_request_case()) {
      case pb::ServerReflectionRequest::kListServices:
        listServices(resp);
        return;
      case pb::ServerReflectionRequest::kFileByFilename:
        if (const FileDescriptor* fd = pool_->FindFileByName(req.file_by_filename())) {
          return sendFile(fd, sentFiles, resp);
        }
        return error(resp, grpc::StatusCode::NOT_FOUND, "file not found: " + req.file_by_filename());
      case pb::ServerReflectionRequest::kFileContainingSymbol:
        if (const FileDescriptor* fd = pool_->FindFileContainingSymbol(req.file_containing_symbol())) {
          return sendFile(fd, sentFiles, resp);
        }
        return error(resp, grpc::StatusCode::NOT_FOUND, "symbol not found: " + req.file_containing_symbol());
      // Two lookups: the containing type by full name, then the extension by number; each miss
      // gives NOT_FOUND with its own message.
      case pb::ServerReflectionRequest::kFileContainingExtension: {
        const pb::ExtensionRequest& ext = req.file_containing_extension();
        const Descriptor* type = pool_->FindMessageTypeByName(ext.containing_type());
        if (type == nullptr) {
          return error(resp, grpc::StatusCode::NOT_FOUND, "type not found: " + ext.containing_type());
        }
        const FieldDescriptor* field = pool_->FindExtensionByNumber(type, ext.extension_number());
        if (field == nullptr) {
          return error(resp, grpc::StatusCode::NOT_FOUND,
                       common::Sprintf("extension not found: %s %d", ext.containing_type(), ext.extension_number()));
        }
        return sendFile(field->file(), sentFiles, resp);
      }
      case pb::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const Descriptor* type = pool_->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (type == nullptr) {
          return error(resp, grpc::StatusCode::NOT_FOUND, "type not found: " + req.all_extension_numbers_of_type());
        }
        std::vector<const FieldDescriptor*> extensions;
        // A type with no extensions still gets an answer, with its base type name and no numbers.
        pool_->FindAllExtensions(type, &extensions);
        pb::ExtensionNumberResponse* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const FieldDescriptor* f : extensions) out->add_extension_number(f->number());
        return;
      }
      case pb::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
        return error(resp, grpc::StatusCode::INVALID_ARGUMENT, "no request set");
    }
  }

  void listServices(pb::ServerReflectionResponse& resp) const {
    pb::ListServiceResponse* out = resp.mutable_list_services_response();
    // If the server has been destroyed, the answer is an empty service list, not an error.
    std::shared_ptr<ServiceLister> server = server_.lock();
    if (!server) return;
    // The map is ordered by name.
    for (const auto& entry : server->GetServiceInfo()) out->add_service()->set_name(entry.first);
  }

  // `fd` itself, then those of its dependencies (all the way down) that this
  // stream has not received yet.
  static void sendFile(const FileDescriptor* fd, std::set<std::string>& sentFiles,
                       pb::ServerReflectionResponse& resp) {
    pb::FileDescriptorResponse* out = resp.mutable_file_descriptor_response();
    // Breadth-first walk: `queued` stops a file reached by two paths, such as a diamond of
    // dependencies, from being enqueued twice within one answer.
    std::deque<const FileDescriptor*> pending{fd};
    std::set<std::string> queued{fd->name()};
    for (bool first = true; !pending.empty(); first = false) {
      const FileDescriptor* f = pending.front();
      pending.pop_front();
      // The requested file is always sent; dependencies already sent are skipped. Example: A
      // depends on B and C, and both depend on D. Asking for A sends A, B, C, D; asking for B
      // later sends only B, because D is in `sentFiles`. A skipped file's own dependencies are not
      // enqueued.
      if (!first && sentFiles.count(f->name()) != 0) continue;
      sentFiles.insert(f->name());
      google::protobuf::FileDescriptorProto proto;
      f->CopyTo(&proto);
      // A descriptor's own proto always encodes.
      (void)proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); ++i) {
        const FileDescriptor* dep = f->dependency(i);
        if (queued.insert(dep->name()).second) pending.push_back(dep);
      }
    }
  }

  static void error(pb::ServerReflectionResponse& resp, int code, const std::string& message) {
    pb::ErrorResponse* out = resp.mutable_error_response();
    out->set_error_code(code);
    out->set_error_message(message);
  }

  const std::weak_ptr<ServiceLister> server_;
  const DescriptorPool* const pool_;
};

}  // namespace

const ServiceDesc& ServerReflection_ServiceDesc() {
  // A function-local static is built once, on the first call, and lives for the whole process,
  // which meets the registrar's rule that `desc` outlive it. The two `true` fields mark the method
  // as streaming in both directions.
  static const ServiceDesc desc{
      "grpc.reflection.v1.ServerReflection",
      &Implements<serverReflectionServer>,
      {},
      {{"ServerReflectionInfo",
        [](ServiceImpl& impl, ServerStream& stream) {
          // Registration checks `Implements<serverReflectionServer>`, so an implementation
          // registered under this description matches the cast.
          return dynamic_cast<serverReflectionServer&>(impl).ServerReflectionInfo(stream);
        },
        true, true}},
      "grpc/reflection/v1/reflection.proto",
  };
  return desc;
}

void Register(const std::shared_ptr<ServiceLister>& server) {
  // `server` becomes a weak pointer inside the service, so the registered implementation does not
  // keep its server alive.
  server->RegisterService(&ServerReflection_ServiceDesc(), std::make_shared<serverReflectionServer>(server));
}

}  // namespace tunnel::reflection
