// The tunnel session and its calls over an in-memory tunnel: every frame the
// robot sends is checked, in order, per call.
#include <gtest/gtest.h>

#include <limits>

#include "common/testing/eventually.h"
#include "reverse-tunnel/call_context.h"
#include "reverse-tunnel/tests/tunnel_fixture.h"

namespace tunneltest {
namespace {

using google::protobuf::StringValue;
using Response = common::Result<std::unique_ptr<google::protobuf::Message>>;
using strings = std::vector<std::string>;

// Each test takes a new service, so a handler set by one case never reaches the next; left
// unchanged, its handlers echo the request back, as the expected frames below show.
std::shared_ptr<testService> echoService() { return std::make_shared<testService>(); }

// A unary handler that reports what its decoder gave and then answers as
// `answer` says (the decoder's error by default).
struct decoded {
  // Set once by the handler with the decoder's error and the decoded string; a second set_value on
  // the same promise would throw, so each decoded serves exactly one call.
  std::promise<std::pair<common::Error, std::string>> got;
  // Taken when the struct is built, after got in member order, so a test can wait on the decode
  // before the handler has even run.
  std::future<std::pair<common::Error, std::string>> future = got.get_future();
};

testService::unaryFunc recordDecode(std::shared_ptr<decoded> d) {
  // The handler answers with the decoded value itself, so a successful call echoes the request; on
  // a decode error it returns that error, which becomes the call's close status.
  return [d](const common::ContextPtr&, const tunnel::Decoder& decode) -> Response {
    StringValue in;
    common::Error err = decode(in);
    // Recorded before answering, so a test can check the decoder's outcome even when the close
    // frame depends on it.
    d->got.set_value({err, in.value()});
    if (err) return err;
    return stringValue(in.value());
  };
}

// ------------------------------------------------------------ unary calls

TEST(UnaryCall, ExchangeFrameByFrame) {
  // Under revision 1 the request's bytes return to the peer as the handler
  // reads them, before the peer half-closes.
  struct Case {
    // Protocol revision the call is opened with; only under revision 1 does the robot return
    // request bytes as window frames.
    int revision;
    strings frames;
  } cases[] = {
      {0, {"headers {}", "message 7 '\\x0a\\x05hello'", "close OK trailers {}"}},
      {1, {"window 7", "headers {}", "message 7 '\\x0a\\x05hello'", "close OK trailers {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    auto svc = echoService();
    auto d = std::make_shared<decoded>();
    svc->unary = recordDecode(d);
    session s(svc);
    // req("hello") encodes as a tag byte, the length 5 and five characters: 7 bytes, the size in
    // the echoed message frame and, under revision 1, the window returned.
    s.tunnel().push({newStream(1, "/test.Svc/Unary", c.revision), requestMessage(1, req("hello"))});
    if (c.revision == 1) {
      // Waiting for the window proves the request frame was consumed before any half-close was
      // pushed.
      s.tunnel().waitFrame(1, "window 7");
      // The request has been taken, but the decoder waits for the half-close.
      EXPECT_NE(d->future.wait_for(0s), std::future_status::ready);
    }
    // Only now can the unary decoder finish, since the half-close tells it no second request
    // follows.
    s.tunnel().push(halfClose(1));
    EXPECT_EQ(s.tunnel().waitClosed(1), c.frames);
    EXPECT_EQ(await(d->future, "decoder").second, "hello");
  }
}

TEST(UnaryCall, RequestFramingTable) {
  const std::string ten = req("abcdefgh");  // 10 bytes
  // Close code 2, the code a plain error gets, with the text EOF: what a unary call closes with
  // when the request ends before a whole message came.
  const std::string eof = "close 2 \"EOF\" trailers {}";
  struct Case {
    const char* name;
    // Pushed in order after the newStream frame that opens id 1.
    std::vector<ClientToServer> frames;
    std::string decoderError;  // empty: the request decoded; "a|b": either
    std::string request;
    strings sent;
  } cases[] = {
      {"one frame", {requestMessage(1, ten), halfClose(1)}, "", "abcdefgh",
       {"headers {}", "message 10 '\\x0a\\x08abcdefgh'", "close OK trailers {}"}},
      {"in two chunks", {requestMessage(1, 10, ten.substr(0, 4)), moreRequestData(1, ten.substr(4)), halfClose(1)}, "",
       "abcdefgh", {"headers {}", "message 10 '\\x0a\\x08abcdefgh'", "close OK trailers {}"}},
      {"empty request", {requestMessage(1, 0, ""), halfClose(1)}, "", "",
       {"headers {}", "message 0 ''", "close OK trailers {}"}},
      {"no request", {halfClose(1)}, "EOF", "", {"headers {}", eof}},
      {"half-close inside a message", {requestMessage(1, 10, ten.substr(0, 4)), halfClose(1)}, "EOF", "",
       {"headers {}", eof}},
      {"two requests",
       {requestMessage(1, req("a")), requestMessage(1, req("b")), halfClose(1)},
       "Already received request for non-client-stream method test.Svc/Unary", "",
       {"headers {}", "close 3 \"Already received request for non-client-stream method test.Svc/Unary\" trailers {}"}},
      {"envelope inside a message",
       {requestMessage(1, 10, ten.substr(0, 4)), requestMessage(1, ten)},
       "received request message envelope before previous message finished (4/10)", "",
       {"headers {}",
        "close 3 \"received request message envelope before previous message finished (4/10)\" trailers {}"}},
      {"more data than announced", {requestMessage(1, 3, ten.substr(0, 5))},
       "received more data than indicated by request message envelope", "",
       {"headers {}", "close 3 \"received more data than indicated by request message envelope\" trailers {}"}},
      {"chunk overruns the envelope", {requestMessage(1, 10, ten.substr(0, 4)), moreRequestData(1, ten)},
       "received more data than indicated by request message envelope", "",
       {"headers {}", "close 3 \"received more data than indicated by request message envelope\" trailers {}"}},
      {"chunk without envelope", {moreRequestData(1, ten)}, "never received envelope for request message", "",
       {"headers {}", "close 3 \"never received envelope for request message\" trailers {}"}},
      // The reader finishes this call: the decoder sees the context's end
      // or, when it waited on the queue, possibly the finishing error.
      {"frame of no kind", {noKind(1)}, "context canceled|protocol error: unrecognized frame type", "",
       {"headers {}", "close 2 \"protocol error: unrecognized frame type\" trailers {}"}},
  };
  // Every framing case runs under both revisions; only the window frames differ between them, and
  // those are removed before comparing.
  for (int revision : {0, 1}) {
    // Worked: "in two chunks" announces 10 and delivers 4 then 6, completing the message; "more
    // data than announced" announces 3 but carries 5; "chunk overruns the envelope" adds a full 10
    // bytes to the 4 already held, 14 of 10.
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", revision " << revision);
      auto svc = echoService();
      auto d = std::make_shared<decoded>();
      svc->unary = recordDecode(d);
      session s(svc);
      // The method has no leading slash, which is accepted, as the MethodNames cases show.
      s.tunnel().push(newStream(1, "test.Svc/Unary", revision));
      for (const auto& f : c.frames) s.tunnel().push(f);
      strings sent = s.tunnel().waitClosed(1);
      // Window updates depend on how far the handler had read; drop them.
      sent.erase(std::remove_if(sent.begin(), sent.end(), [](const std::string& f) { return f.rfind("window", 0) == 0; }),
                 sent.end());
      EXPECT_EQ(sent, c.sent);
      auto [err, request] = await(d->future, "decoder");
      // Without a bar the decoder's text must match exactly; an empty expectation means the decode
      // succeeded.
      if (c.decoderError.find('|') == std::string::npos) {
        EXPECT_EQ(err.text(), c.decoderError);
      } else {
        // Wrapping both sides in bars matches whole alternatives only: for "context
        // canceled|protocol error: unrecognized frame type" the text "context canceled" becomes
        // "|context canceled|" and is found, while a mere prefix such as "context" is not.
        EXPECT_NE(("|" + c.decoderError + "|").find("|" + err.text() + "|"), std::string::npos) << err.text();
      }
      // On any decoder error the recorded request stays empty, because the handler records
      // in.value() untouched.
      EXPECT_EQ(request, c.request);
    }
  }
}

// The handler's outcome decides the close: a plain error takes code 2, a coded error keeps its
// code, an exception becomes 13 "panic", and a null response still closes OK.
TEST(UnaryCall, HandlerResults) {
  struct Case {
    const char* name;
    testService::unaryFunc handler;
    std::string close;
  } cases[] = {
      {"plain error", [](auto&, auto&) -> Response { return common::Error::New("live is pulling"); },
       "close 2 \"live is pulling\" trailers {}"},
      {"status error", [](auto&, auto&) -> Response { return common::Error::WithCode(5, "no such token"); },
       "close 5 \"no such token\" trailers {}"},
      {"exception", [](auto&, auto&) -> Response { throw std::runtime_error("bad"); }, "close 13 \"panic\" trailers {}"},
      {"no response object", [](auto&, auto&) -> Response { return std::unique_ptr<google::protobuf::Message>(); },
       "close OK trailers {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = echoService();
    svc->unary = c.handler;
    session s(svc);
    // No request message: none of these handlers decodes, so only the close matters.
    s.tunnel().push({newStream(1, "test.Svc/Unary", 0), halfClose(1)});
    strings sent = s.tunnel().waitClosed(1);
    EXPECT_EQ(sent.back(), c.close);
  }
}

TEST(UnaryCall, CancelAndDeadlineEndAWaitingDecoder) {
  struct Case {
    const char* name;
    std::optional<common::Metadata> headers;
    bool cancel;
    const common::Error& err;
    std::string close;
  } cases[] = {
      {"peer cancels", std::nullopt, true, common::ErrCanceled(), "close 2 \"context canceled\" trailers {}"},
      {"deadline passes", common::Metadata{{"grpc-timeout", {"50m"}}}, false, common::ErrDeadlineExceeded(),
       "close 2 \"context deadline exceeded\" trailers {}"},
      {"deadline already passed", common::Metadata{{"grpc-timeout", {"-1S"}}}, false, common::ErrDeadlineExceeded(),
       "close 2 \"context deadline exceeded\" trailers {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = echoService();
    auto d = std::make_shared<decoded>();
    auto again = std::make_shared<std::promise<common::Error>>();
    svc->unary = [d, again](const common::ContextPtr&, const tunnel::Decoder& decode) -> Response {
      StringValue in;
      common::Error err = decode(in);
      d->got.set_value({err, ""});
      again->set_value(decode(in));  // sticky
      return err;
    };
    session s(svc);
    // Revision 1 with a window of 65536; "50m" is a 50 ms deadline and "-1S" one already past, as
    // TimeoutFromHeaders shows. The request is queued but no half-close ever comes, so the decoder
    // waits until the cancel or the deadline ends the call.
    s.tunnel().push({newStream(1, "test.Svc/Unary", 1, 65536, c.headers), requestMessage(1, req("queued"))});
    // A cancel frame for id 1 ends the call's context; the waiting decoder then returns context
    // canceled.
    if (c.cancel) s.tunnel().push(cancelFrame(1));
    EXPECT_EQ(s.tunnel().waitClosed(1).back(), c.close);
    // The decoder's error is the context's error, and the close carries the same text with code 2.
    EXPECT_EQ(await(d->future, "decoder").first, c.err);
    auto second = again->get_future();
    EXPECT_EQ(await(second, "second read"), c.err);
  }
}

TEST(UnaryCall, PeerEndingTheTunnelCancelsTheCall) {
  // Selects how the tunnel's receive side ends: end-of-stream counts as a clean end, any other
  // error as a broken one.
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean);
    auto svc = echoService();
    auto d = std::make_shared<decoded>();
    svc->unary = recordDecode(d);
    session s(svc);
    s.tunnel().push(newStream(1, "test.Svc/Unary", 0));
    const common::Error broken = common::Error::WithCode(14, "connection reset");
    // finish ends the session's tunnel with this receive error and returns the session's result:
    // ErrEOF turns into no error, any other error comes back unchanged.
    common::Error result = s.finish(clean ? common::ErrEOF() : broken);
    EXPECT_EQ(result, clean ? common::Error() : broken);
    // Either way the call still open on id 1 is cancelled, and that cancel is what the waiting
    // decoder returns.
    EXPECT_EQ(await(d->future, "decoder").first, common::ErrCanceled());
  }
}

// --------------------------------------------------- opening calls

TEST(NewStream, MethodNames) {
  struct Case {
    // Worked: "/test.Svc/Unary" loses its single leading slash; "//x" loses only one, leaving
    // "/x", well-formed but matching no service; "test.Svc" has no slash at all and is refused
    // with code 3.
    std::string name;
    std::string result;  // the handler's method name, or the refusal
  } cases[] = {
      {"/test.Svc/Unary", "test.Svc/Unary"},
      {"test.Svc/Unary", "test.Svc/Unary"},
      {"", "close 3 \" is not a well-formed method name\""},
      {"test.Svc", "close 3 \"test.Svc is not a well-formed method name\""},
      {"/test.Svc", "close 3 \"test.Svc is not a well-formed method name\""},
      {"a/b/c", "close 12 \"a/b/c not implemented\""},
      {"test.Svc/Unary/x", "close 12 \"test.Svc/Unary/x not implemented\""},
      {"//x", "close 12 \"/x not implemented\""},
      {"/test.Svc/Nope", "close 12 \"test.Svc/Nope not implemented\""},
      {"/Test.Svc/Unary", "close 12 \"Test.Svc/Unary not implemented\""},
  };
  auto svc = echoService();
  auto methods = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  // Records the method name each handler's context carries; the mutex guards the vector between
  // the handler threads and the test thread.
  svc->unary = [methods, mu](const common::ContextPtr& ctx, const tunnel::Decoder&) -> Response {
    std::lock_guard<std::mutex> lock(*mu);
    // value_or("none") marks a context that has no method, a name that none of the expected
    // results contains.
    methods->push_back(tunnel::Method(ctx).value_or("none"));
    return stringValue("");
  };
  session s(svc);
  // Each case opens a fresh id, so refusals and completed calls never collide in the call table.
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.tunnel().push({newStream(++id, c.name, 0), halfClose(id)});
    strings sent = s.tunnel().waitClosed(id);
    // Expected values starting with "close" are refusals; the others are method names the handler
    // must have seen.
    if (c.result.rfind("close", 0) == 0) {
      EXPECT_EQ(sent, strings{c.result});  // the status alone: no headers, no trailers
    } else {
      EXPECT_EQ(sent.back(), "close OK trailers {}");
      std::lock_guard<std::mutex> lock(*mu);
      ASSERT_FALSE(methods->empty());
      EXPECT_EQ(methods->back(), c.result);
    }
  }
}

TEST(NewStream, RefusalsInCheckOrder) {
  // Closing and revision are checked before the duplicate id: such a frame
  // is refused on its id, the open call is untouched and the tunnel goes on.
  struct Case {
    const char* name;
    // Read through the isClosing callback while each newStream frame is checked.
    bool closing;
    int revision;
    bool duplicate;
    std::string refusal;
  } cases[] = {
      {"server closing", true, 1, false, "close 14 \"server is shutting down\""},
      {"closing, duplicate id", true, 1, true, "close 14 \"server is shutting down\""},
      {"revision 2", false, 2, false, "close 14 \"server does not support protocol revision 2\""},
      {"revision 2, duplicate id", false, 2, true, "close 14 \"server does not support protocol revision 2\""},
      {"revision -1", false, -1, false, "close 14 \"server does not support protocol revision -1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the session's isClosing callback and set only around the frame that must be
    // refused.
    auto closing = std::make_shared<std::atomic<bool>>(false);
    session::options o;
    o.isClosing = [closing] { return closing->load(); };
    auto svc = echoService();
    auto started = std::make_shared<latch>();
    auto release = std::make_shared<latch>();
    // The Bidi handler signals that it has started and then holds id 5 open until released, so the
    // duplicate cases have a live call on that id.
    svc->stream = [started, release](tunnel::ServerStream&) {
      started->open();
      release->wait();
      return common::Error();
    };
    session s(svc, o);
    // For the duplicate cases id 5 is opened first and its handler known to be running before the
    // refused frame arrives.
    if (c.duplicate) {
      s.tunnel().push(newStream(5, "test.Svc/Bidi", 0));
      started->wait();
    }
    closing->store(c.closing);
    s.tunnel().push(newStream(5, "test.Svc/Unary", c.revision));
    // The refusal goes out on id 5 alone; id 6 then completes normally, showing the tunnel went
    // on.
    s.tunnel().waitFrame(5, c.refusal);
    closing->store(false);
    s.tunnel().push({newStream(6, "test.Svc/Unary", 0), requestMessage(6, req("x")), halfClose(6)});
    EXPECT_EQ(s.tunnel().waitClosed(6).back(), "close OK trailers {}");
    release->open();
    // The held Bidi call sends its headers only at its own close after release, so both of its
    // frames follow the refusal on id 5.
    if (c.duplicate) {
      s.tunnel().waitFrame(5, "close OK trailers {}");
      EXPECT_EQ(s.tunnel().framesOf(5), (strings{c.refusal, "headers {}", "close OK trailers {}"}));
    } else {
      EXPECT_EQ(s.tunnel().framesOf(5), strings{c.refusal});
    }
    // The tunnel ends without error: none of these refusals counted against it.
    EXPECT_FALSE(s.finish());
  }
}

TEST(NewStream, DuplicateIdEndsTheTunnel) {
  auto svc = echoService();
  auto d = std::make_shared<decoded>();
  svc->unary = recordDecode(d);
  session s(svc);
  // Both frames take id 7; with closing and revision passing, the second fails the duplicate
  // check, and that error ends the whole tunnel.
  s.tunnel().push({newStream(7, "test.Svc/Unary", 0), newStream(7, "test.Svc/Unary", 0)});
  common::Error err = s.result();
  EXPECT_EQ(err.text(), "cannot create stream ID 7: already exists");
  // The tunnel's error carries no status code, unlike the per-call refusals.
  EXPECT_FALSE(err.code().has_value());
  // The tunnel's end cancels the call that holds the id.
  EXPECT_EQ(await(d->future, "decoder").first, common::ErrCanceled());
}

TEST(NewStream, IdOfAFinishedCallOpensANewOne) {
  // The first call is finished by the peer's cancel while its handler still
  // runs; a new call takes the id; the old handler's own finish, coming
  // later, must leave the new call in the table.
  auto svc = echoService();
  auto release = std::make_shared<latch>();
  auto echo = svc->stream;
  svc->stream = [release, echo](tunnel::ServerStream& stream) -> common::Error {
    // Only the first call is opened with metadata; calls without any fall through to the echo
    // handler.
    if (!common::FromIncomingContext(stream.Context())) return echo(stream);
    release->wait();  // the first call, marked by its metadata
    return common::Error::New("late");
  };
  session s(svc);
  // Revision 0 and window 0; the role metadata is what marks this call as the old one.
  s.tunnel().push(newStream(3, "test.Svc/Bidi", 0, 0, common::Metadata{{"role", {"old"}}}));
  // A weak pointer, so watching the old call does not keep it alive.
  std::weak_ptr<tunnel::tunnelServerStream> old;
  // getStream returns the call registered under an id; polling waits until the handler's call is
  // in the table.
  ASSERT_TRUE(common::testing::eventually([&] { return !(old = s.server().getStream(3)).expired(); }));
  s.tunnel().push(cancelFrame(3));
  // The cancel finishes id 3 at once, while its handler stays blocked on release.
  EXPECT_EQ(s.tunnel().waitClosed(3), (strings{"headers {}", "close 2 \"context canceled\" trailers {}"}));

  s.tunnel().push({newStream(3, "test.Svc/Bidi", 0), requestMessage(3, req("again"))});
  s.tunnel().waitFrame(3, "message 7 '\\x0a\\x05again'");
  // Release the old handler only now, so that its late finish comes while the new call holds id 3.
  release->open();
  // The old call is gone once its handler's task has finished it again.
  ASSERT_TRUE(common::testing::eventually([&] { return old.expired(); }));
  // The new call still receives frames on id 3, so it stayed in the table.
  s.tunnel().push({requestMessage(3, req("more")), halfClose(3)});
  // Two closes on id 3 in all, the old call's cancel and the new call's OK; the old handler's
  // "late" error adds none.
  s.tunnel().waitUntil(
      [](const std::vector<ServerToClient>& frames) {
        return std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.has_close_stream(); }) == 2;
      },
      "second close");
  EXPECT_EQ(s.tunnel().framesOf(3),
            (strings{"headers {}", "close 2 \"context canceled\" trailers {}", "headers {}",
                     "message 7 '\\x0a\\x05again'", "message 6 '\\x0a\\x04more'", "close OK trailers {}"}));
  EXPECT_FALSE(s.finish());
}

TEST(NewStream, FramesForUnknownIdsChangeNothing) {
  auto svc = echoService();
  session s(svc);
  // Every kind of frame addressed to id 99, which no call holds; none of them ends the tunnel or
  // draws a reply.
  s.tunnel().push({cancelFrame(99), halfClose(99), windowUpdate(99, 5), noKind(99), requestMessage(99, req("x")),
                   moreRequestData(99, "y")});
  s.tunnel().push({newStream(1, "test.Svc/Unary", 0), requestMessage(1, req("x")), halfClose(1)});
  s.tunnel().waitClosed(1);
  // Every frame sent belongs to id 1: nothing answered id 99.
  for (const auto& f : s.tunnel().sent()) EXPECT_EQ(f.stream_id(), 1) << describe(f);
}

TEST(NewStream, RequestMetadataAndDeadline) {
  struct Case {
    const char* name;
    std::optional<common::Metadata> headers;
    // True when the handler's context has a deadline that has not yet passed.
    bool deadline;
  } cases[] = {
      {"no headers", std::nullopt, false},
      {"keys unchanged", common::Metadata{{"X-Key", {"a", "b"}}, {"Grpc-Timeout", {"1S"}}}, false},
      {"timeout", common::Metadata{{"grpc-timeout", {"1H"}}}, true},
      {"enormous timeout", common::Metadata{{"grpc-timeout", {"9999999999H"}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = echoService();
    auto seen = std::make_shared<std::promise<std::pair<std::optional<common::Metadata>, bool>>>();
    svc->unary = [seen](const common::ContextPtr& ctx, const tunnel::Decoder&) -> Response {
      // Deadline present and Done still false: the handler ran well before even the shortest
      // timeout here, one hour, expired.
      seen->set_value({common::FromIncomingContext(ctx), ctx->Deadline().has_value() && !ctx->Done()});
      return stringValue("");
    };
    session s(svc);
    s.tunnel().push({newStream(1, "test.Svc/Unary", 0, 0, c.headers), halfClose(1)});
    auto f = seen->get_future();
    auto [md, deadline] = await(f, "handler");
    // Metadata reaches the handler exactly as sent; "Grpc-Timeout" keeps its case and, since the
    // lookup is case-sensitive, sets no deadline.
    EXPECT_EQ(md, c.headers);
    EXPECT_EQ(deadline, c.deadline);
    EXPECT_EQ(s.tunnel().waitClosed(1).back(), "close OK trailers {}");
  }
}

TEST(TimeoutFromHeaders, Values) {
  using std::chrono::nanoseconds;
  // "9223372036854775808n" is one past kMax and fails to parse, while "9999999999H" parses and
  // only its conversion to nanoseconds overflows, so it saturates.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    // All values of the grpc-timeout key, in the order received.
    std::vector<std::string> values;
    std::optional<nanoseconds> timeout;
  } cases[] = {
      {{"1S"}, 1s},
      {{"100m"}, 100ms},
      {{"+3S"}, 3s},
      {{"-1S"}, -1s},
      {{"0S"}, 0s},
      {{"2H"}, 2h},
      {{"5M"}, 5min},
      {{"7u"}, 7us},
      {{"9n"}, 9ns},
      {{"5"}, std::nullopt},
      {{"S"}, std::nullopt},
      {{"10s"}, std::nullopt},
      {{"1h"}, std::nullopt},
      {{"1x"}, std::nullopt},
      {{"1.5S"}, std::nullopt},
      {{"+S"}, std::nullopt},
      {{" 1S"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
      {{"1S", "2S"}, 2s},
      {{"2S", "x"}, std::nullopt},
      {{"9223372036854775807n"}, nanoseconds(kMax)},
      {{"-9223372036854775808n"}, nanoseconds(kMin)},
      {{"9223372036854775808n"}, std::nullopt},
      {{"99999999999999999999S"}, std::nullopt},
      // A product beyond 64-bit nanoseconds saturates.
      {{"9999999999H"}, nanoseconds(kMax)},
      {{"-9999999999H"}, nanoseconds(kMin)},
  };
  // Worked: "100m" is 100 ms, the units being H, M, S, m, u and n; lower-case "s" and "h" fail, as
  // do a missing unit or digits, fractions and a leading space. With several values only the last
  // counts: {"1S", "2S"} gives 2 s, while {"2S", "x"} gives none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "(no values)" : c.values.back());
    EXPECT_EQ(tunnel::timeoutFromHeaders(common::Metadata{{"grpc-timeout", c.values}}), c.timeout);
  }
  // The key match is case-sensitive: "Grpc-Timeout" is not read.
  EXPECT_EQ(tunnel::timeoutFromHeaders(common::Metadata{{"Grpc-Timeout", {"1S"}}}), std::nullopt);
  // No metadata at all gives no timeout.
  EXPECT_EQ(tunnel::timeoutFromHeaders(std::nullopt), std::nullopt);
}

// ------------------------------------------------------ settings frame

TEST(Settings, SentOnlyWhenThePeerAcceptsThem) {
  struct Case {
    // Whether the session is told that the peer accepts settings; without that no settings frame
    // is sent.
    bool accepts;
    bool disableFlowControl;
    strings settings;
  } cases[] = {
      {false, false, {}},
      {true, false, {"settings 0 1 window=65536"}},
      {true, true, {"settings 0 window=65536"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.accepts << c.disableFlowControl);
    session::options o;
    o.acceptsSettings = c.accepts;
    // Disabling flow control changes only the settings frame's content: its description loses the
    // 1.
    o.opts.disableFlowControl = c.disableFlowControl;
    session s(echoService(), o);
    // Revision 1 keeps its flow control whatever the settings offered.
    s.tunnel().push({newStream(1, "test.Svc/Unary", 1), requestMessage(1, req("x"))});
    // window 3 returns the 3 bytes of req("x"): tag, length 1 and the character.
    s.tunnel().waitFrame(1, "window 3");
    s.tunnel().push(halfClose(1));
    s.tunnel().waitClosed(1);
    // Settings frames go out on id -1, apart from any call.
    EXPECT_EQ(s.tunnel().framesOf(-1), c.settings);
  }
}

// ------------------------------------------- headers, trailers, streams

TEST(CallStream, HeadersAndTrailers) {
  struct Case {
    const char* name;
    std::function<common::Error(const common::ContextPtr&)> handler;  // then the echo answer unless it fails
    strings sent;
  } cases[] = {
      {"set twice merges",
       [](const common::ContextPtr& ctx) {
         // Setting a key twice appends its values, so k ends with x and y; the trailers t merge
         // the same way.
         EXPECT_FALSE(tunnel::SetHeader(ctx, {{"k", {"x"}}}));
         EXPECT_FALSE(tunnel::SetHeader(ctx, {{"k", {"y"}}, {"Other", {"z"}}}));
         EXPECT_FALSE(tunnel::SetTrailer(ctx, {{"t", {"1"}}}));
         EXPECT_FALSE(tunnel::SetTrailer(ctx, {{"t", {"2"}}}));
         return common::Error();
       },
       {"headers {Other:z k:x,y}", "message 0 ''", "close OK trailers {t:1,2}"}},
      {"send then set",
       [](const common::ContextPtr& ctx) {
         // SendHeader sends at once; after it both setting and sending headers again fail with
         // "already sent headers", and only a:1 goes out.
         EXPECT_FALSE(tunnel::SendHeader(ctx, {{"a", {"1"}}}));
         EXPECT_EQ(tunnel::SetHeader(ctx, {{"b", {"2"}}}).text(), "already sent headers");
         EXPECT_EQ(tunnel::SendHeader(ctx, {{"b", {"2"}}}).text(), "already sent headers");
         return common::Error();
       },
       {"headers {a:1}", "message 0 ''", "close OK trailers {}"}},
      {"error after sending headers",
       [](const common::ContextPtr& ctx) {
         EXPECT_FALSE(tunnel::SendHeader(ctx, {{"a", {"1"}}}));
         EXPECT_FALSE(tunnel::SetTrailer(ctx, {{"why", {"because"}}}));
         // Trailers set before the error still go out with the error's close; the code 9 is kept.
         return common::Error::WithCode(9, "failed precondition");
       },
       {"headers {a:1}", "close 9 \"failed precondition\" trailers {why:because}"}},
      {"headers set, error",
       [](const common::ContextPtr& ctx) {
         // Headers set but never sent still go out before the close of a failing call; the plain
         // error takes code 2.
         EXPECT_FALSE(tunnel::SetHeader(ctx, {{"a", {"1"}}}));
         return common::Error::New("plain");
       },
       {"headers {a:1}", "close 2 \"plain\" trailers {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = echoService();
    // The case's handler runs first; when it reports no error the call answers an empty string,
    // which encodes to zero bytes, the "message 0 ''" in the expected frames.
    svc->unary = [h = c.handler](const common::ContextPtr& ctx, const tunnel::Decoder&) -> Response {
      if (common::Error err = h(ctx)) return err;
      return stringValue("");
    };
    session s(svc);
    s.tunnel().push({newStream(1, "test.Svc/Unary", 0), halfClose(1)});
    EXPECT_EQ(s.tunnel().waitClosed(1), c.sent);
  }
}

TEST(CallStream, AfterTheFinish) {
  auto svc = echoService();
  auto kept = std::make_shared<std::promise<common::ContextPtr>>();
  svc->unary = [kept](const common::ContextPtr& ctx, const tunnel::Decoder&) -> Response {
    // The context escapes the handler so the test can use it after the call has closed.
    kept->set_value(ctx);
    return stringValue("");
  };
  session s(svc);
  s.tunnel().push({newStream(1, "test.Svc/Unary", 0), halfClose(1)});
  auto f = kept->get_future();
  common::ContextPtr ctx = await(f, "handler");
  // Wait for the close so every call below comes after the finish.
  s.tunnel().waitClosed(1);
  // After the finish, trailers report "already finished" and headers "already sent headers", while
  // the method stays readable and the context is cancelled.
  EXPECT_EQ(tunnel::SetTrailer(ctx, {{"late", {"1"}}}).text(), "already finished");
  EXPECT_EQ(tunnel::SetHeader(ctx, {{"late", {"1"}}}).text(), "already sent headers");
  EXPECT_EQ(tunnel::Method(ctx), "test.Svc/Unary");
  EXPECT_EQ(ctx->Err(), common::ErrCanceled());
  // None of the late calls sent a frame.
  EXPECT_EQ(s.tunnel().framesOf(1), (strings{"headers {}", "message 0 ''", "close OK trailers {}"}));
  // Outside a tunnelled call the helpers have no stream.
  EXPECT_EQ(tunnel::Method(common::Background()), std::nullopt);
  EXPECT_EQ(tunnel::SetHeader(common::Background(), {}).text(), "failed to fetch the stream from the context");
}

TEST(CallStream, FinishingTwiceSendsOneClose) {
  auto svc = echoService();
  auto finished = std::make_shared<latch>();
  auto ended = std::make_shared<latch>();
  // The handler waits until the test has finished the call twice, then sets a trailer and returns
  // an error: a third finish.
  svc->stream = [finished, ended](tunnel::ServerStream& stream) {
    finished->wait();
    stream.SetTrailer({{"ignored", {"x"}}});  // after the finish: dropped
    ended->open();
    return common::Error::New("third finish");
  };
  session s(svc);
  s.tunnel().push(newStream(1, "test.Svc/Bidi", 0));
  std::shared_ptr<tunnel::tunnelServerStream> call;
  ASSERT_TRUE(common::testing::eventually([&] { return (call = s.server().getStream(1)) != nullptr; }));
  // finishStream sends the close with this status and takes the call out of the table at once.
  call->finishStream(common::Error::WithCode(4, "first"));
  EXPECT_EQ(s.server().getStream(1), nullptr);
  // A second finish of the same call sends nothing.
  call->finishStream(common::Error::New("second"));
  finished->open();
  ended->wait();
  // Frames go out in the order posted: once a later call has closed, any
  // second close of the first would have gone out before.
  s.tunnel().push({newStream(2, "test.Svc/Unary", 0), halfClose(2)});
  s.tunnel().waitClosed(2);
  // One close on id 1, with the first finish's code 4 and none of the late trailer.
  EXPECT_EQ(s.tunnel().framesOf(1), (strings{"headers {}", "close 4 \"first\" trailers {}"}));
}

TEST(CallStream, OneRequestAndOneResponseRules) {
  struct Case {
    const char* method;
    std::vector<ClientToServer> frames;
    // nullptr keeps the echo handler.
    testService::streamFunc handler;
    strings sent;
  } cases[] = {
      {"test.Svc/Bidi",
       {requestMessage(1, req("a")), requestMessage(1, req("b")), halfClose(1)},
       nullptr,
       {"headers {}", "message 3 '\\x0a\\x01a'", "message 3 '\\x0a\\x01b'", "close OK trailers {}"}},
      {"test.Svc/Bidi",
       {requestMessage(1, req("a")), requestMessage(1, 10, "\x0a\x08"), halfClose(1)},
       nullptr,
       {"headers {}", "message 3 '\\x0a\\x01a'", "close OK trailers {}"}},
      {"test.Svc/Download",
       {requestMessage(1, req("a")), requestMessage(1, req("b")), halfClose(1)},
       nullptr,
       {"headers {}", "close 3 \"Already received request for non-client-stream method test.Svc/Download\" trailers {}"}},
      {"test.Svc/Download",
       {requestMessage(1, req("a")), halfClose(1)},
       [](tunnel::ServerStream& s) -> common::Error {
         StringValue in;
         if (common::Error err = s.RecvMsg(in)) return err;
         for (int i = 0; i < 3; ++i) {
           if (common::Error err = s.SendMsg(in)) return err;
         }
         // After the one request and the half-close, a further read gives end-of-stream.
         EXPECT_EQ(s.RecvMsg(in), common::ErrEOF());
         return {};
       },
       {"headers {}", "message 3 '\\x0a\\x01a'", "message 3 '\\x0a\\x01a'", "message 3 '\\x0a\\x01a'",
        "close OK trailers {}"}},
      {"test.Svc/Upload",
       {requestMessage(1, req("a")), requestMessage(1, req("b")), halfClose(1)},
       [](tunnel::ServerStream& s) -> common::Error {
         StringValue in;
         int n = 0;
         while (!s.RecvMsg(in)) ++n;
         EXPECT_EQ(n, 2);
         EXPECT_FALSE(s.SendMsg(in));
         // A second response on a method that is not server-streaming fails with code 13;
         // returned, it becomes the close.
         common::Error again = s.SendMsg(in);
         EXPECT_EQ(again.code(), 13);
         return again;
       },
       {"headers {}", "message 3 '\\x0a\\x01b'",
        "close 13 \"Already sent response for non-server-stream method test.Svc/Upload\" trailers {}"}},
      {"/test.Svc/Bidi",
       {requestMessage(1, req("a"))},
       [](tunnel::ServerStream&) -> common::Error { throw 42; },
       {"headers {}", "close 13 \"panic\" trailers {}"}},
  };
  // Worked: in the second case the second message announces 10 bytes but carries 2; for a Bidi
  // call the half-close inside it ends reads as end-of-stream, so only "a" is echoed and the call
  // closes OK. Download refuses a second request with code 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto svc = echoService();
    if (c.handler) svc->stream = c.handler;
    session s(svc);
    s.tunnel().push(newStream(1, c.method, 0));
    for (const auto& f : c.frames) s.tunnel().push(f);
    EXPECT_EQ(s.tunnel().waitClosed(1), c.sent);
  }
}

TEST(CallStream, ReadsStopWhenTheContextEnds) {
  // A request queued before the deadline is not delivered after it; a read
  // waiting on an empty queue returns the context's error.
  for (int revision : {0, 1}) {
    for (bool queued : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "revision " << revision << (queued ? ", queued" : ", empty"));
      auto svc = echoService();
      auto reads = std::make_shared<std::promise<std::pair<common::Error, common::Error>>>();
      // With queued set, the handler reads only after its context has ended, so the request pushed
      // earlier sits in the queue; otherwise it reads at once from an empty queue.
      svc->stream = [reads, queued](tunnel::ServerStream& s) {
        if (queued) (void)s.Context()->Wait();
        StringValue in;
        common::Error first = s.RecvMsg(in);
        common::Error second = s.RecvMsg(in);
        reads->set_value({first, second});
        return first;
      };
      session s(svc);
      // A 20 ms deadline with a window of 65536; no half-close comes, so only the deadline can end
      // the reads.
      s.tunnel().push(newStream(1, "test.Svc/Bidi", revision, 65536, common::Metadata{{"grpc-timeout", {"20m"}}}));
      if (queued) s.tunnel().push(requestMessage(1, req("late")));
      EXPECT_EQ(s.tunnel().waitClosed(1), (strings{"headers {}", "close 2 \"context deadline exceeded\" trailers {}"}));
      auto f = reads->get_future();
      auto [first, second] = await(f, "reads");
      // Both reads give the deadline error, even with a request queued before the deadline passed.
      EXPECT_EQ(first, common::ErrDeadlineExceeded());
      EXPECT_EQ(second, common::ErrDeadlineExceeded());
    }
  }
}

TEST(CallStream, SendErrorsReachTheHandler) {
  auto svc = echoService();
  auto got = std::make_shared<std::promise<std::pair<common::Error, common::Error>>>();
  svc->stream = [got](tunnel::ServerStream& s) {
    StringValue in;
    in.set_value("x");
    got->set_value({s.SendHeader({}), s.SendMsg(in)});
    return common::Error();
  };
  session s(svc);
  const common::Error broken = common::Error::New("broken pipe");
  // From here on every frame the session sends fails with this error.
  s.tunnel().failSends(broken);
  s.tunnel().push({newStream(1, "test.Svc/Bidi", 0), halfClose(1)});
  auto f = got->get_future();
  auto [header, message] = await(f, "sends");
  // SendHeader and SendMsg each return the tunnel's send error to the handler unchanged.
  EXPECT_EQ(header, broken);
  EXPECT_EQ(message, broken);
}

// -------------------------------------------------------- flow control

TEST(FlowControl, ResponseFramesFollowThePeersWindow) {
  struct Case {
    const char* name;
    uint32_t window;
    std::string stalled;  // the last frame before the window is used up
    // Window updates pushed after the stall, in order.
    std::vector<uint32_t> updates;
    strings data;  // the response's data frames
  } cases[] = {
      {"roomy window", 65536, "headers {}", {}, {"message 40000 #16384", "more #16384", "more #7232"}},
      {"window of 20000", 20000, "more #3616", {30000},
       {"message 40000 #16384", "more #3616", "more #16384", "more #3616"}},
      {"window 0", 0, "headers {}", {0, 100000}, {"message 40000 #16384", "more #16384", "more #7232"}},
  };
  // Worked: 16384 + 16384 + 7232 = 40000. With a window of 20000 the robot sends 16384 and 3616,
  // then stalls; the update of 30000 lets the remaining 20000 go as 16384 and 3616. A zero window
  // stalls after the headers, an update of 0 frees nothing, and 100000 lets everything go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = echoService();
    svc->unary = [](const common::ContextPtr&, const tunnel::Decoder& decode) -> Response {
      StringValue in;
      if (common::Error err = decode(in)) return err;
      return stringValue(std::string(39996, 'b'));  // encodes to 40000 bytes
    };
    session s(svc);
    // Revision 1 with the case's starting window; the 40000-byte response goes out in data frames
    // of at most 16384 bytes.
    s.tunnel().push({newStream(1, "test.Svc/Unary", 1, c.window), requestMessage(1, req("x")), halfClose(1)});
    s.tunnel().waitFrame(1, c.stalled);
    for (uint32_t u : c.updates) s.tunnel().push(windowUpdate(1, u));
    strings data;
    for (const auto& f : s.tunnel().waitClosed(1)) {
      // Keeps only the response's data frames, dropping headers and the close.
      if (f.rfind("message", 0) == 0 || f.rfind("more", 0) == 0) data.push_back(f);
    }
    EXPECT_EQ(data, c.data);
  }
}

TEST(FlowControl, ReceiveWindow) {
  // Bytes return to the peer as the handler takes each frame; a peer that
  // sends beyond the window before any update came back ends the call.
  auto svc = echoService();
  auto go = std::make_shared<latch>();
  // The handler blocks before its first read, so frames pile up in the receive queue and no window
  // is returned yet.
  svc->stream = [go](tunnel::ServerStream& s) -> common::Error {
    go->wait();
    StringValue in;
    for (;;) {
      common::Error err = s.RecvMsg(in);
      // At end-of-stream it echoes the last message it read.
      if (err == common::ErrEOF()) return s.SendMsg(in);
      if (err) return err;
    }
  };
  session s(svc);
  const std::string msg = req(std::string(29996, 'r'));  // 30000 bytes
  // The second message announces 70000 bytes; the window counts bytes received, not bytes
  // announced.
  s.tunnel().push({newStream(1, "test.Svc/Bidi", 1), requestMessage(1, 30000, msg.substr(0, 20000)),
                   moreRequestData(1, msg.substr(20000)), requestMessage(1, 70000, std::string(10, 'x')),
                   moreRequestData(1, std::string(25526, 'x'))});
  // 20000 + 10000 + 10 + 25526 = 55536 of 65536: all queued. Then one frame
  // too many for what is left.
  s.tunnel().push(moreRequestData(1, std::string(10001, 'x')));
  // 10001 is one byte past the 10000 left, so the call closes with code 8.
  EXPECT_EQ(s.tunnel().waitClosed(1), (strings{"headers {}", "close 8 \"flow control window exceeded\" trailers {}"}));
  // Release the blocked handler so it can return.
  go->open();

  // A fresh session; the latch is already open, so this handler reads each frame as it comes.
  session t(svc);
  go->open();
  t.tunnel().push({newStream(2, "test.Svc/Bidi", 1), requestMessage(2, 30000, msg.substr(0, 20000)),
                   moreRequestData(2, msg.substr(20000)), requestMessage(2, 0, "")});
  // No update once the peer has half-closed: let the reads come first.
  t.tunnel().waitFrame(2, "window 10000");
  t.tunnel().push(halfClose(2));
  // The 20000-byte frame is returned first, then the 10000-byte chunk that completes the message;
  // the empty message returns no window and is echoed as "message 0 ''".
  EXPECT_EQ(t.tunnel().waitClosed(2),
            (strings{"window 20000", "window 10000", "headers {}", "message 0 ''", "close OK trailers {}"}));
}

}  // namespace
}  // namespace tunneltest
