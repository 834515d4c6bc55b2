// Linked into the programs that run the stand-in cloud's tunnel endpoint
// under the thread sanitizer (the tests and the cloud-sim executable). The
// endpoint starts a stream operation on the thread that asks for it and
// finishes it on its loop thread; gRPC orders the two inside its own
// library, which is not built with the sanitizer, so the operation set that
// gRPC's inline code fills on one thread and finalizes on the other reads as
// a race. The tunnel has one read and one write out at a time, so no real
// race on an operation set is hidden.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:grpc::internal::CallOpSet\n"; }
#endif
