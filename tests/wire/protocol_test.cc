/*
 * Tests the wire protocol from both ends over in-memory pipes: length-prefixed frames and chunks,
 * requests and their answers, refusals, time-outs, cancellation, limits per peer and compressed
 * index answers. Tests of whole exchanges share a fixture with one network, two hosts and a
 * protocol object on each host. To see or forge what one side sends, a test replaces a handler on
 * serverHost, which then runs instead of the server object's own, or opens a raw stream from
 * clientHost without going through the client object. Handlers run on tasks of their own, so
 * effects that no answer confirms are polled with WaitFor.
 */
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <zstd.h>

#include "base/task.h"
#include "block/block.h"
#include "memstream.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace velkaris::wire;
using namespace std::chrono_literals;
using wire::testing::MemHost;
using wire::testing::MemNetwork;
using wire::testing::NewPipe;

namespace {

// Most significant byte first; each cast keeps the low eight bits, so 300 becomes 00 00 01 2c. The
// braces pick the initializer-list constructor, which keeps zero bytes where a C string would end
// at the first one.
std::string be32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string frame(std::string_view json) { return be32(static_cast<uint32_t>(json.size())) + std::string(json); }

// A failed ASSERT here returns from this helper only: the test is marked as failed but goes on
// with its next statement.
void put(ByteStream& s, std::string_view bytes) {
  ASSERT_TRUE(s.WriteAll(base::Context::Background(),
                         std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// Reads everything until end of stream or failure.
std::string drain(ByteStream& s) {
  std::string all;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.ReadSome(base::Context::Background(), buf);
    // A failed read and the end of stream look the same to the caller, who gets the bytes that
    // arrived before either.
    if (!n || *n == 0) return all;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace

// Checks the length prefix alone against each limit. The messages show the numbers: a frame may be
// 134217728 bytes, a request while serving 16777216 and a chunk 33554432, and one byte more is
// refused. Zero is refused for a chunk.
TEST(Framing, LengthLimits) {
  struct Case {
    const char* name;
    bool chunk;
    uint32_t length;
    // Used for frames only; ReadChunk takes no limit, so the chunk rows leave it at 0.
    uint32_t limit;
    const char* wantError;  // nullptr: the body is read
  };
  const Case cases[] = {
      {"frame at the limit", false, kMaxFrameSize, kMaxFrameSize, nullptr},
      {"frame over the limit", false, kMaxFrameSize + 1, kMaxFrameSize, "message too large: 134217729 bytes"},
      {"request over the serving cap", false, kMaxRequestFrameSize + 1, kMaxRequestFrameSize,
       "message too large: 16777217 bytes"},
      {"chunk at the limit", true, kMaxChunkSize, 0, nullptr},
      {"chunk over the limit", true, kMaxChunkSize + 1, 0, "chunk too large: 33554433 bytes"},
      {"empty chunk", true, 0, 0, "remote sent empty chunk (possible error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, r] = NewPipe();
    put(*w, be32(c.length));
    // A refused case gets 1000 bytes behind its length whatever the length claims. All 1000 must
    // still be unread afterwards, which shows that only the four length bytes were taken. An
    // accepted case needs its full body or the read would fail.
    const size_t body = c.wantError ? 1000 : c.length;
    put(*w, std::string(body, 'x'));
    auto got = c.chunk ? ReadChunk(base::Context::Background(), *r)
                       : ReadFrame(base::Context::Background(), *r, c.limit);
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
      EXPECT_EQ(r->Unread(), body);  // refused before any of the body was read
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), c.length);
    }
  }
}

TEST(Framing, ReadsWhateverTheSplit) {
  const std::string body = R"({"type":"hello","payload":{"proofs":["abc"]}})";
  // The pipe hands out at most this many bytes per read. With 1 the four length bytes come one at
  // a time, with 3 they need at least two reads, and with 5 a reader that asked for more than four
  // would swallow the first byte of the body.
  for (size_t step : {size_t{1}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE(step);
    auto [w, r] = NewPipe(step);
    ASSERT_TRUE(WriteFrame(base::Context::Background(), *w, body));
    // Written straight behind the frame, so the chunk can be read back only if ReadFrame took no
    // byte beyond its own body.
    ASSERT_TRUE(WriteChunk(base::Context::Background(), *w, "chunk"));
    auto f = ReadFrame(base::Context::Background(), *r, kMaxFrameSize);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, body);
    auto c = ReadChunk(base::Context::Background(), *r);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, "chunk");
  }
}

// Tells apart two ways to run out of bytes. The error is "EOF" when the stream ends before the
// first byte of a part, be it the length or the body, and "unexpected EOF" when it ends inside
// one. So a length of 10 with nothing after it gives "EOF", while a claim of 134217728 bytes
// followed by three gives "unexpected EOF".
TEST(Framing, EndOfStream) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", "", "EOF"},
      {"half a length", std::string("\x00\x00", 2), "unexpected EOF"},
      {"length, no body", be32(10), "EOF"},
      {"short body of a large claim", be32(kMaxFrameSize) + "abc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, r] = NewPipe();
    put(*w, c.bytes);
    // Without the half-close the reader would wait for more bytes forever, since the context has
    // no end and no deadline is set.
    ASSERT_TRUE(w->CloseWrite());
    auto f = ReadFrame(base::Context::Background(), *r, kMaxFrameSize);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), c.want);
  }
}

// Pins the exact bytes on the wire: a frame and a chunk are both a four-byte length and the body,
// with nothing between or after them. The chunk's 300 is 0x012c, hence the bytes 00 00 01 2c.
TEST(Framing, WireBytes) {
  auto [w, r] = NewPipe();
  ASSERT_TRUE(WriteFrame(base::Context::Background(), *w, R"({"a":1})"));
  ASSERT_TRUE(WriteChunk(base::Context::Background(), *w, std::string(300, 'z')));
  ASSERT_TRUE(w->CloseWrite());
  EXPECT_EQ(drain(*r), be32(7) + R"({"a":1})" + std::string("\x00\x00\x01\x2c", 4) + std::string(300, 'z'));
}

// Two protocol objects joined by an in-memory network.
class ProtocolPair : public ::testing::Test {
 protected:
  // Gives each test a pair with default options; a test that needs others calls makePair again
  // before it installs its handlers, since the new objects know nothing of handlers set on the old
  // ones.
  void SetUp() override { makePair({}); }
  void makePair(Protocol::Options serverOpts, Protocol::Options clientOpts = {}) {
    // The old pair goes before the new one is made, because both use the same two hosts and so the
    // same handler tables.
    server.reset();
    client.reset();
    auto s = NewProtocol(serverHost, serverOpts);
    auto c = NewProtocol(clientHost, clientOpts);
    ASSERT_TRUE(s && c);
    server = std::move(*s);
    client = std::move(*c);
  }
  void TearDown() override {
    client.reset();
    server.reset();
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // hosts go while the network they deregister from still exists, and the network's destructor
  // then waits for handler tasks that are still running.
  MemNetwork net;
  MemHost serverHost{net, "server"};
  MemHost clientHost{net, "client"};
  std::unique_ptr<Protocol> server, client;
};

// Runs each kind of request and answer once through a pair of real protocol objects, with handlers
// that answer from fixed rules. The file transfer has its own test below.
TEST_F(ProtocolPair, RequestsAndAnswers) {
  std::atomic<int> notified{0};
  std::string seenPeer;
  server->SetHelloHandler([&](const std::string& peer, const Hello& h) {
    seenPeer = peer;
    return Hello{{h.Proofs.at(0) + "-back"}, "server-pc"};
  });
  server->SetIndexRequestHandler([](const std::string&, const IndexRequest& r) {
    // A caller that already holds version E1 gets the status and the tag but no list; an empty
    // IfNoneMatch falls through to the full answer.
    if (r.IfNoneMatch == std::vector<std::string>{"E1"}) return IndexResponse{"not_modified", "E1", ""};
    return IndexResponse{"ok", "E1", R"([{"name":"a"}])"};
  });
  server->SetBlockRequestHandler([](const std::string&, const BlockRequest& r) -> base::Result<BlockResponse> {
    // The handler itself refuses the range. 16777216 bytes would still be served and the 16777217
    // asked for below are not, so the error has to travel back to the asker as an answer.
    if (r.Size > 16777216) return base::Fail("invalid block range");
    return BlockResponse{std::string(static_cast<size_t>(r.Size), '\x01'), ""};
  });
  server->SetIndexNotifyHandler([&](const std::string&, const IndexNotify& n) {
    if (n.ETag == "E2") notified++;
  });
  auto ctx = base::Context::Background();

  auto h = client->SayHello(ctx, "server", Hello{{"p"}, "ignored"});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, (Hello{{"p-back"}, "server-pc"}));
  // Set on the server's task without a lock of its own. The answer passed through the pipe's mutex
  // after that, so the write is visible once SayHello has returned.
  EXPECT_EQ(seenPeer, "client");

  auto full = client->RequestIndex(ctx, "server", IndexRequest{"f", "a", {}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (IndexResponse{"ok", "E1", R"([{"name":"a"}])"}));
  auto same = client->RequestIndex(ctx, "server", IndexRequest{"f", "a", {"E1"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (IndexResponse{"not_modified", "E1", ""}));

  auto block = client->RequestBlock(ctx, "server", BlockRequest{"f", "a", "x", 0, 70000, "h"});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Data, std::string(70000, '\x01'));
  auto refused = client->RequestBlock(ctx, "server", BlockRequest{"f", "a", "x", 0, 16777217, "h"});
  ASSERT_FALSE(refused);
  // An error the peer's handler returned has the kind Remote and the prefix "remote error: ",
  // which tells it from a failure of the stream itself.
  EXPECT_TRUE(refused.error().Is(base::Kind::Remote));
  EXPECT_EQ(refused.error().Text(), "remote error: invalid block range");

  ASSERT_TRUE(client->NotifyIndexUpdate(ctx, "server", IndexNotify{"f", "a", "E2"}));
  // A notification that was sent without error need not have been handled yet, so the count is
  // polled instead of compared at once.
  EXPECT_TRUE(testutil::WaitFor([&] { return notified == 1; }));
}

// A hand-written server shows what goes over the wire and what the asker makes of
// answers that no protocol object would send.
TEST_F(ProtocolPair, AskerAgainstRawServer) {
  struct Case {
    const char* name;
    std::string answer;  // written after the request was read
    std::string wantError;
  };
  // The prefix of the error shows how far the asker got: "unmarshal response" means a whole frame
  // arrived but its content was bad, "read response" means that no frame could be read. The first
  // row carries both data and an error, and the data must not be returned.
  const Case cases[] = {
      {"error wins over data", frame(R"({"type":"x","payload":{"data":"QQ==","error":"no"}})"),
       "remote error: no"},
      {"answer that is not JSON", be32(3) + "abc", "unmarshal response: invalid JSON"},
      {"empty answer frame", be32(0), "unmarshal response: unexpected end of JSON input"},
      {"oversized answer", be32(kMaxFrameSize + 1), "read response: message too large: 134217729 bytes"},
      {"no answer at all", "", "read response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    std::atomic<bool> sawHalfClose{false};
    // Takes the place of the handler that the server object installed on this host, so the client
    // talks to this code without knowing it. The captured locals belong to one round of the loop,
    // and the next round installs a fresh handler before it asks.
    serverHost.SetStreamHandler(kBlockProtocol, [&](std::unique_ptr<ByteStream> s, const std::string&) {
      auto f = ReadFrame(base::Context::Background(), *s, kMaxFrameSize);
      if (f) request = *f;
      uint8_t b[1];
      // A read of zero bytes is the asker's half-close. The handler waits for it before it
      // answers, so an asker that kept its sending side open until the answer came would hang
      // here.
      auto end = s->ReadSome(base::Context::Background(), b);
      sawHalfClose = end && *end == 0;
      put(*s, c.answer);
      (void)s->Close();
    });
    auto r = client->RequestBlock(base::Context::Background(), "server", BlockRequest{"f", "a", "p", 1, 2, "h"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantError);
    // Pins the request's envelope, field names and field order byte for byte, as another
    // implementation would see them.
    EXPECT_EQ(request,
              R"({"type":"block_request","payload":{"folder":"f","auth":"a","file_path":"p","offset":1,"size":2,"hash":"h"}})");
    EXPECT_TRUE(sawHalfClose);
  }
}

// Sends the serving side requests it must turn down and expects a reset for each, with no call of
// the handler. The last part shows the one exception, a notification that nobody listens for.
TEST_F(ProtocolPair, ServerRefusals) {
  // Only the notify handler is installed: the others' streams are reset.
  std::atomic<int> notes{0};
  server->SetIndexNotifyHandler([&](const std::string&, const IndexNotify&) { notes++; });
  auto ctx = base::Context::Background();

  auto h = client->SayHello(ctx, "server", Hello{});
  ASSERT_FALSE(h);
  // the server does not wait for the half-close, so the reset may beat it
  EXPECT_TRUE(h.error().Text() == "read response: stream reset" || h.error().Text() == "close write: stream reset")
      << h.error().Text();

  struct Case {
    const char* name;
    std::string_view protocol;
    std::string bytes;
  };
  // The rows fail at different steps: the frame's content, the JSON itself, the shape of its
  // payload, the length prefix, and a body of 100 bytes that stops after one. The last row is well
  // formed and fails only because no index handler is set.
  const Case cases[] = {
      {"empty frame", kNotifyProtocol, be32(0)},
      {"not JSON", kNotifyProtocol, be32(2) + "{x"},
      {"payload of the wrong shape", kNotifyProtocol, frame(R"({"type":"x","payload":{"etag":1}})")},
      {"request over the serving cap", kNotifyProtocol, be32(kMaxRequestFrameSize + 1)},
      {"request that ends early", kNotifyProtocol, be32(100) + "{"},
      {"no handler", kIndexProtocol, frame(R"({"type":"index_request","payload":{}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = clientHost.NewStream(ctx, "server", c.protocol);
    ASSERT_TRUE(s);
    put(**s, c.bytes);
    (void)(*s)->CloseWrite();  // the server may have reset already
    // The cast holds because MemHost::NewStream hands out one end made by NewPipe. WasReset is not
    // part of ByteStream, so the test needs the concrete type to see how the server ended the
    // stream.
    auto* mem = static_cast<wire::testing::MemStream*>(s->get());
    EXPECT_TRUE(testutil::WaitFor([&] { return mem->WasReset(); }));
  }
  EXPECT_EQ(notes, 0);

  // A notify stream with no handler installed is closed, not reset.
  server->SetIndexNotifyHandler(nullptr);
  auto s = clientHost.NewStream(ctx, "server", kNotifyProtocol);
  ASSERT_TRUE(s);
  ASSERT_TRUE(WriteFrame(ctx, **s, EncodeMessage(kTypeIndexNotify, Encode(IndexNotify{}))));
  auto* mem = static_cast<wire::testing::MemStream*>(s->get());
  // The flag is also set when the server's end is merely destroyed, including after a reset. So
  // the check after it is what tells a closed stream from a reset one.
  EXPECT_TRUE(testutil::WaitFor([&] { return mem->PeerClosedWrite(); }));
  EXPECT_FALSE(mem->WasReset());
}

// Covers both waits that must end by themselves: the server's wait for a request and the client's
// wait for the next bytes of an answer. The callers' contexts have no time limit here, so only the
// short options can end them.
TEST_F(ProtocolPair, TimeOuts) {
  Protocol::Options fast;
  fast.requestReadTimeout = 200ms;
  fast.idleReadTimeout = 300ms;
  makePair(fast, fast);
  auto ctx = base::Context::Background();

  // An asker that opens a stream and sends nothing is reset.
  auto idle = clientHost.NewStream(ctx, "server", kIndexProtocol);
  ASSERT_TRUE(idle);
  auto* mem = static_cast<wire::testing::MemStream*>(idle->get());
  EXPECT_TRUE(testutil::WaitFor([&] { return mem->WasReset(); }, 5s));

  // A server that trickles its answer is waited for; one that falls silent is not.
  const std::string answer = R"({"type":"hello","payload":{"proofs":["x"]}})";
  // The framed answer is 4 + 43 = 47 bytes and goes out in slices of 16, 16 and 15. Trickling
  // leaves 100 ms before each slice, which is under both time-outs, though the whole takes about
  // 300 ms. The silent server sends the first slice and then pauses for 600 ms, longer than either
  // time-out.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "trickling");
    serverHost.SetStreamHandler(kHelloProtocol, [&](std::unique_ptr<ByteStream> s, const std::string&) {
      (void)ReadFrame(base::Context::Background(), *s, kMaxFrameSize);
      const std::string bytes = frame(answer);
      for (size_t i = 0; i < bytes.size(); i += 16) {
        std::this_thread::sleep_for(silent && i > 0 ? 600ms : 100ms);
        // Fails once the client has given up on the stream, and the handler then leaves instead of
        // sleeping through the remaining slices.
        if (!s->WriteAll(base::Context::Background(),
                         std::span(reinterpret_cast<const uint8_t*>(bytes.data() + i),
                                   std::min<size_t>(16, bytes.size() - i))))
          return;
      }
      (void)s->Close();
    });
    auto h = client->SayHello(ctx, "server", Hello{});
    if (silent) {
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().Is(base::Kind::DeadlineExceeded)) << h.error().Text();
      // Looking for the text at position 0 only makes this a test of how the message starts.
      EXPECT_EQ(h.error().Text().rfind("read response: ", 0), 0u);
    } else {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(h->Proofs, std::vector<std::string>{"x"});
    }
  }
}

// A host whose dial never completes by itself.
class HangingHost : public StreamHost {
 public:
  base::Result<std::unique_ptr<ByteStream>> NewStream(const base::Context& ctx, const std::string&,
                                                      std::string_view) override {
    // Blocks until the given context ends and hands on that context's error. The call can
    // therefore return only if the protocol object puts its own time limit on the context it
    // passes down.
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  // Accepts and drops the handlers, since nobody ever opens a stream to this host.
  void SetStreamHandler(std::string_view, Handler) override {}
};

// The open time-out of 100 ms has to end each call although the caller's context has no limit.
// Each kind of call names its stream in the prefix, so the three texts differ while the cause is
// the same.
TEST(Protocol, OpenTimeOutAndPrefixes) {
  HangingHost host;
  Protocol::Options o;
  o.openTimeout = 100ms;
  auto p = NewProtocol(host, o);
  ASSERT_TRUE(p);
  auto ctx = base::Context::Background();
  auto h = (*p)->SayHello(ctx, "x", Hello{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "open stream: context deadline exceeded");
  auto n = (*p)->NotifyIndexUpdate(ctx, "x", IndexNotify{});
  EXPECT_EQ(n.error().Text(), "open notify stream: context deadline exceeded");
  auto f = (*p)->RequestFileTransfer(ctx, "x", FileTransferRequest{}, [](int, std::string_view) {
    return base::Ok();
  });
  EXPECT_EQ(f.error().Text(), "open file transfer stream: context deadline exceeded");
  // the caller's own cancellation wins over the open time-out
  auto cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  // The context is cancelled before the call starts, so the text must say "canceled" and not
  // report a deadline.
  auto c = (*p)->RequestIndex(cancelled, "x", IndexRequest{});
  EXPECT_EQ(c.error().Text(), "open stream: context canceled");
}

TEST_F(ProtocolPair, FileTransfer) {
  // Small transfers are read on the caller's thread; large ones are read and
  // hashed ahead on workers. Both must look the same to the callback.
  for (const size_t unit : {size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(unit);
    // The requests state a size of 1 for these blocks although one chunk is 100000 bytes long. The
    // transfer succeeds all the same, so it is the length of the chunk that counts and not the
    // size in the request.
    std::vector<std::string> blocks = {"alpha", std::string(100000, 'b'), "c", "dd", "eee"};
    // The large round uses lengths from 1048576 to 1048580 and a different letter for each block,
    // so chunks that are mixed up or cut show in the comparison.
    if (unit > 1)
      for (size_t i = 0; i < blocks.size(); i++) blocks[i] = std::string(unit + i, static_cast<char>('k' + i));
    server->SetFileTransferHandler([&](const std::string&, const FileTransferRequest& r,
                                       std::unique_ptr<ByteStream> s) {
      for (size_t i = 0; i < r.Blocks.size(); i++)
        if (!WriteChunk(base::Context::Background(), *s, blocks.at(static_cast<size_t>(r.Blocks[i].Offset)))) return;
      (void)s->Close();
    });
    // Offset serves here as an index into the blocks above and not as a position in a file,
    // because the handler looks its answer up with it. want({4, 3}) thus asks for the last block
    // and then the one before it.
    auto want = [&](std::initializer_list<int> idx) {
      FileTransferRequest r{"f", "a", "p", {}};
      for (int i : idx) r.Blocks.push_back({i, static_cast<int64_t>(unit), "h"});
      return r;
    };
    auto ctx = base::Context::Background();

    std::vector<std::pair<int, std::string>> got;
    auto all = client->RequestFileTransfer(ctx, "server", want({0, 1, 2, 3, 4}), [&](int i, ReceivedBlock&& b) {
      // a hash worked out ahead must be the hash of exactly these bytes
      if (b.Hash() != block::HashBlock(b.bytes)) return base::Status(base::Fail("wrong hash"));
      // The callback may take the bytes over. The hash was compared first, since it has to be
      // checked while the bytes are still in b.
      got.emplace_back(i, std::move(b.bytes));
      return base::Ok();
    });
    ASSERT_TRUE(all) << all.error().Text();
    ASSERT_EQ(got.size(), 5u);
    // Compared inside EXPECT_TRUE so that a mismatch prints only the index; EXPECT_EQ would print
    // both blocks, which can be a mebibyte each.
    for (int i = 0; i < 5; i++)
      EXPECT_TRUE(got[static_cast<size_t>(i)] == std::make_pair(i, blocks[static_cast<size_t>(i)])) << i;

    // The callback's error ends the transfer unchanged, after the chunks before it.
    std::vector<int> seen;
    // The number given to the callback is the position in the request and not the block's offset.
    // With the order reversed, i == 3 is the block with offset 1, and position 4 must not be
    // delivered after the error.
    auto stop = client->RequestFileTransfer(ctx, "server", want({4, 3, 2, 1, 0}), [&](int i, std::string_view) {
      seen.push_back(i);
      return i == 3 ? base::Status(base::Fail("disk full")) : base::Ok();
    });
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Text(), "disk full");
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

    // Fewer chunks than blocks: the missing one is named, the ones before it arrive.
    server->SetFileTransferHandler([&](const std::string&, const FileTransferRequest&,
                                       std::unique_ptr<ByteStream> s) {
      (void)drain(*s);  // let the request's half-close through before the reset
      (void)WriteChunk(base::Context::Background(), *s, blocks[0]);
      (void)s->Close();
    });
    int before = 0;
    // Three blocks are asked for and one chunk comes. Position 0 reaches the callback and the
    // error names position 1, the first that is missing.
    auto cut = client->RequestFileTransfer(ctx, "server", want({0, 1, 2}), [&](int, std::string_view) {
      ++before;
      return base::Ok();
    });
    ASSERT_FALSE(cut);
    // Only the start of the message is compared, as the cause that follows it is not fixed here.
    EXPECT_EQ(cut.error().Text().rfind("block 1 transfer error", 0), 0u) << cut.error().Text();
    EXPECT_EQ(before, 1);
  }
}

// Giving up on the client's side has to reach the server too, or it would go on writing for
// nobody. The first half cancels a transfer in the middle; the second lets a deadline pass while
// an answer is awaited.
TEST_F(ProtocolPair, CancellingResetsTheStream) {
  std::atomic<bool> writerFailed{false};
  server->SetFileTransferHandler([&](const std::string&, const FileTransferRequest&, std::unique_ptr<ByteStream> s) {
    // 200 chunks with 20 ms between them take at least four seconds, so the cancellation after the
    // third chunk falls well inside the transfer. The flag is set only if a write fails, not if
    // the loop runs to its end.
    for (int i = 0; i < 200; i++) {
      if (!WriteChunk(base::Context::Background(), *s, "x")) {
        writerFailed = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto ctx = base::Context::WithCancel(base::Context::Background());
  FileTransferRequest r{"f", "a", "p", std::vector<FileTransferBlock>(200, {0, 1, "h"})};
  auto st = client->RequestFileTransfer(ctx, "server", r, [&](int i, std::string_view) {
    // Cancels from another task and lets the callback report success, so the error below comes
    // from the transfer noticing its context and not from the callback.
    if (i == 2) base::Go([ctx] { ctx.Cancel(); });
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Kind::Cancelled));
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_TRUE(testutil::WaitFor([&] { return writerFailed.load(); }));

  // the same for a request waiting for its answer
  server->SetIndexRequestHandler([](const std::string&, const IndexRequest&) {
    // Ten times as long as the caller's limit of 100 ms, so the deadline passes while the handler
    // is still at work.
    std::this_thread::sleep_for(1s);
    return IndexResponse{"ok", "", ""};
  });
  auto timed = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto ir = client->RequestIndex(timed, "server", IndexRequest{});
  ASSERT_FALSE(ir);
  // The caller's own deadline is reported without the "read response: " prefix that the protocol's
  // own time-out carries in the test above.
  EXPECT_EQ(ir.error().Text(), "context deadline exceeded");
}

// Fills both places of one peer with requests that hang, then checks that a third is turned away,
// that a different peer still gets in and that finished requests free their places.
TEST_F(ProtocolPair, StreamsPerPeerAreBounded) {
  Protocol::Options small;
  small.streamsPerPeer = 2;
  // Only the server gets the small limit. The client keeps its defaults, so it is the serving side
  // that refuses the third stream.
  makePair(small);
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  server->SetIndexRequestHandler([&](const std::string&, const IndexRequest&) {
    inside++;
    while (!release) std::this_thread::sleep_for(5ms);
    return IndexResponse{"ok", "", ""};
  });
  auto ctx = base::Context::Background();
  base::WaitGroup wg;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; i++)
    wg.Go([&] {
      if (client->RequestIndex(ctx, "server", IndexRequest{})) answered++;
    });
  // Both places must be taken before the third request is sent; otherwise the third could win a
  // place and hang in the handler itself.
  ASSERT_TRUE(testutil::WaitFor([&] { return inside == 2; }));

  // The request over the limit is refused at once and not queued. If it were queued, this call
  // would wait for a release that comes only further down.
  auto third = client->RequestIndex(ctx, "server", IndexRequest{});
  ASSERT_FALSE(third);
  // the reset may come before or after the request went out
  EXPECT_NE(third.error().Text().find("stream reset"), std::string::npos) << third.error().Text();

  // another peer is still served
  MemHost otherHost{net, "other"};
  auto other = NewProtocol(otherHost);
  ASSERT_TRUE(other);
  std::atomic<bool> otherDone{false};
  base::Go([&] {
    otherDone = static_cast<bool>((*other)->RequestIndex(ctx, "server", IndexRequest{}));
  });
  // The third entry can only be the other peer's, since the client's two requests are still held
  // and its third was reset.
  ASSERT_TRUE(testutil::WaitFor([&] { return inside == 3; }));
  release = true;
  wg.Wait();
  EXPECT_EQ(answered, 2);
  // The task uses locals of this test by reference, so the test waits here until it has its
  // answer.
  EXPECT_TRUE(testutil::WaitFor([&] { return otherDone.load(); }));

  // places are given back
  auto again = client->RequestIndex(ctx, "server", IndexRequest{});
  EXPECT_TRUE(again);
}

// A place is held by the object TryAcquire returns and given back when that object is destroyed.
// An empty object, which tests as false, means that the peer is at its limit.
TEST(StreamLimiter, CountsPerPeer) {
  StreamLimiter l(2);
  auto a1 = l.TryAcquire("a");
  auto a2 = l.TryAcquire("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(l.TryAcquire("a"));
  // The temporary is destroyed at the end of this statement, so b's place is free again at once
  // and the count for b is 0 at the end.
  EXPECT_TRUE(l.TryAcquire("b"));
  {
    // Moving hands the place over without counting it twice: a1 is left empty and the count stays
    // at 2. When the block ends the new owner is destroyed and the count falls to 1.
    auto moved = std::move(a1);
    EXPECT_FALSE(a1);
    EXPECT_EQ(l.Open("a"), 2);
  }
  EXPECT_EQ(l.Open("a"), 1);
  EXPECT_TRUE(l.TryAcquire("a"));
  EXPECT_EQ(l.Open("b"), 0);
}

// The serving side's request cap must still admit the largest real request: a
// transfer of every block of a 1 TiB file (16 MiB blocks, the largest offsets).
TEST(Framing, RequestCapAdmitsWholeFileTransfers) {
  FileTransferRequest r{"0123456789abcdef0123456789abcdef", std::string(32, 'a'),
                        std::string(1000, 'p'), {}};
  const int64_t block = 16777216;
  // 65536 blocks of 16777216 bytes make exactly 1 TiB. The last offset is 65535 * 16777216 =
  // 1099494850560, which has 13 digits.
  for (int64_t i = 0; i < 65536; i++) r.Blocks.push_back({i * block, block, std::string(64, 'f')});
  const std::string frame = EncodeMessage(kTypeFileTransferRequest, Encode(r));
  // Asks for room to spare: half the cap is 8388608 bytes, which leaves 128 bytes of JSON per
  // block on average.
  EXPECT_LT(frame.size(), size_t{kMaxRequestFrameSize} / 2) << frame.size();
}

// Frames are read up to what their kind can carry: hellos (either way) and
// every request of a peer that proved nothing are small; a member's requests
// and the answers that carry data get their full room.
TEST_F(ProtocolPair, FrameCapsFollowWhatTheyCarryAndWho) {
  std::atomic<int> notes{0}, hellos{0};
  // Changed by the test and read by the member check on the server's side, hence atomic.
  std::atomic<bool> member{false};
  server->SetMemberCheck([&](const std::string& peer) { return peer == "client" && member; });
  server->SetIndexNotifyHandler([&](const std::string&, const IndexNotify&) { notes++; });
  server->SetHelloHandler([&](const std::string&, const Hello&) {
    hellos++;
    return Hello{};
  });
  auto ctx = base::Context::Background();
  // A valid request whose frame is just over the small cap.
  const std::string bigNotify = EncodeMessage(kTypeIndexNotify, Encode(IndexNotify{"f", "a", std::string(kMaxHelloFrameSize, 'e')}));
  const std::string bigHello = EncodeMessage(kTypeHello, Encode(Hello{{std::string(kMaxHelloFrameSize, 'p')}, ""}));
  const std::string smallHello = EncodeMessage(kTypeHello, Encode(Hello{{"p"}, ""}));
  struct Case {
    const char* name;
    bool member;
    std::string_view protocol;
    const std::string& frame;
    bool served;
  };
  // The first two rows send the same bytes and differ only in membership. The third shows that
  // being a member does not raise the cap for hellos.
  const Case cases[] = {
      {"a stranger's request over the small cap", false, kNotifyProtocol, bigNotify, false},
      {"a member's request of the same size", true, kNotifyProtocol, bigNotify, true},
      {"a member's hello over the small cap", true, kHelloProtocol, bigHello, false},
      {"a stranger's small hello", false, kHelloProtocol, smallHello, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    member = c.member;
    // The sum works for both kinds of request, as each row can raise only one of the two counters.
    // A served row must add exactly one and a refused row nothing.
    const int before = notes + hellos;
    auto s = clientHost.NewStream(ctx, "server", c.protocol);
    ASSERT_TRUE(s);
    put(**s, be32(static_cast<uint32_t>(c.frame.size())) + c.frame);
    (void)(*s)->CloseWrite();
    auto* mem = static_cast<wire::testing::MemStream*>(s->get());
    if (c.served) {
      EXPECT_TRUE(testutil::WaitFor([&] { return notes + hellos == before + 1; }));
      EXPECT_FALSE(mem->WasReset());
    } else {
      EXPECT_TRUE(testutil::WaitFor([&] { return mem->WasReset(); }));
      EXPECT_EQ(notes + hellos, before);
    }
  }

  // The asking side: answers against a hand-written server.
  struct Answer {
    const char* name;
    std::string_view protocol;
    uint32_t length;
    std::string wantError;  // empty: the length passes the cap
  };
  // The asker's caps differ by protocol: 262144 bytes for a hello answer and 25165824 for a block
  // answer. The last row claims 1048576 bytes, which would fail as a hello but must pass as an
  // index.
  const Answer answers[] = {
      {"hello answer over its cap", kHelloProtocol, kMaxHelloFrameSize + 1,
       "read response: message too large: 262145 bytes"},
      {"block answer over its cap", kBlockProtocol, kMaxBlockAnswerSize + 1,
       "read response: message too large: 25165825 bytes"},
      {"index answer far over the hello cap", kIndexProtocol, kMaxHelloFrameSize * 4, ""},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    auto handWritten = [&](std::unique_ptr<ByteStream> s, const std::string&) {
      (void)ReadFrame(base::Context::Background(), *s, kMaxFrameSize);
      // One byte follows the length, whatever the length claims. An error about the size therefore
      // comes from the length alone, and a length that passes ends in a body cut short.
      put(*s, be32(a.length) + "{");
      (void)s->Close();  // the rest of the body never comes
    };
    serverHost.SetStreamHandler(a.protocol, handWritten);
    // an index is asked for compressed where the server offers it
    if (a.protocol == kIndexProtocol) serverHost.SetStreamHandler(kIndexZstdProtocol, handWritten);
    // Generic because the three calls return results of different types, of which only success and
    // the error text matter here.
    auto errorOf = [](const auto& r) { return r ? std::string("no error") : r.error().Text(); };
    std::string err;
    if (a.protocol == kHelloProtocol) err = errorOf(client->SayHello(ctx, "server", Hello{}));
    if (a.protocol == kBlockProtocol)
      err = errorOf(client->RequestBlock(ctx, "server", BlockRequest{"f", "a", "p", 0, 1, "h"}));
    if (a.protocol == kIndexProtocol) err = errorOf(client->RequestIndex(ctx, "server", IndexRequest{}));
    // under the cap the reader goes on to the body, which never comes
    EXPECT_EQ(err, a.wantError.empty() ? "read response: unexpected EOF" : a.wantError);
  }
}

// The largest block there is still fits its answer's cap.
TEST_F(ProtocolPair, WholeLargestBlockFitsTheBlockAnswer) {
  // The bytes travel as Base64, which turns three bytes into four characters. A block of 16777216
  // bytes becomes 22369624 characters, which fits the answer cap of 25165824 with room for the
  // envelope.
  server->SetBlockRequestHandler([](const std::string&, const BlockRequest& r) -> base::Result<BlockResponse> {
    return BlockResponse{std::string(static_cast<size_t>(r.Size), '\xff'), ""};
  });
  auto b = client->RequestBlock(base::Context::Background(), "server",
                                BlockRequest{"f", "a", "x", 0, block::kMaxBlockSize, "h"});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Data->size(), size_t{block::kMaxBlockSize});
}

namespace {

// Passes everything through and keeps a copy of what the serving side wrote.
class TapStream : public ByteStream {
 public:
  // The string is held by reference, so it has to outlive the stream.
  TapStream(std::unique_ptr<ByteStream> s, std::string& out) : s(std::move(s)), out(out) {}
  base::Result<size_t> ReadSome(const base::Context& ctx, std::span<uint8_t> buf) override { return s->ReadSome(ctx, buf); }
  base::Status WriteAll(const base::Context& ctx, std::span<const uint8_t> data) override {
    // Copied before the write is passed on, so the copy would also hold the bytes of a write that
    // then failed.
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return s->WriteAll(ctx, data);
  }
  base::Status CloseWrite() override { return s->CloseWrite(); }
  base::Status Close() override { return s->Close(); }
  void Reset() override { s->Reset(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { s->SetReadDeadline(d); }

 private:
  std::unique_ptr<ByteStream> s;
  std::string& out;
};

// A list as repetitive as a real folder's: many entries differing in a few bytes.
std::string sampleFiles(int n) {
  // Puts a comma before each entry but the first, so n = 0 gives "[]". The text is placed unquoted
  // in the expected answer below and must itself be valid JSON.
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"path":"dir/file-)" + std::to_string(i) + R"(.txt","size":1024,"mod_time":1700000000,"version":{"ABCDEFGH":)" +
           std::to_string(i % 7 + 1) + R"(},"blocks":[{"offset":0,"size":1024,"hash":")" +
           block::HashBlock(std::to_string(i)) + R"("}]})";
  }
  return out + "]";
}

}  // namespace

// Peers that both know the compressed index protocol use it; a device that does
// not (or lists it and then refuses it) gets the plain answer, byte for byte what
// it always got. Either way the asker decodes the same answer.
TEST_F(ProtocolPair, IndexAnswersAreCompressedOnlyWhereBothSidesKnowHow) {
  auto files = std::make_shared<const std::string>(sampleFiles(2000));
  // The whole plain answer as it must appear on the wire, with the list embedded as it is and not
  // as a quoted string.
  const std::string plainText = std::string(R"({"type":"index_response","payload":{"status":"ok","etag":"E9","files":)") +
                                *files + "}}";
  struct Case {
    const char* name;
    bool serverCompresses, clientCompresses, listedButRefused;
    bool wantCompressed;
  };
  // Only the first row may compress. In the second the client finds no handler for the compressed
  // protocol, in the third it does not ask for it, and in the fourth it tries, is refused and must
  // fall back to the plain one.
  const Case cases[] = {
      {"both sides know it", true, true, false, true},
      {"server from before", false, true, false, false},
      {"asker from before", true, false, false, false},
      {"listed, then refused", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol::Options so, co;
    so.compressIndex = c.serverCompresses;
    co.compressIndex = c.clientCompresses;
    makePair(so, co);
    clientHost.listed.clear();
    // Makes PeerSupports say yes although the server has no handler for the protocol, so opening
    // the stream fails with NotFound.
    if (c.listedButRefused) clientHost.listed.insert(std::string(kIndexZstdProtocol));
    std::atomic<int> asked{0};
    server->SetIndexRequestHandler([&](const std::string&, const IndexRequest& r) {
      asked++;
      EXPECT_EQ(r, (IndexRequest{"f", "a", {"E1"}}));
      IndexResponse resp{"ok", "E9", ""};
      // The list is handed over through the shared pointer with Files left empty; the asker still
      // finds it in Files.
      resp.SharedFiles = files;
      return resp;
    });
    // The wire bytes of each protocol's answers, through the server's own Serve.
    std::map<std::string, std::string> wrote;
    std::mutex wroteMu;
    int served = 0;
    for (auto id : {kIndexProtocol, kIndexZstdProtocol}) {
      // Installing a handler here would by itself make the host report the protocol as supported
      // and spoil the rows where the server does not know it.
      if (id == kIndexZstdProtocol && !c.serverCompresses) continue;
      serverHost.SetStreamHandler(id, [&, id](std::unique_ptr<ByteStream> s, const std::string& peer) {
        std::string out;
        // The tap writes into a local string, so Serve has to be done with the stream when it
        // returns. The bytes are added to the shared map only after that, under the lock.
        server->Serve(id, std::make_unique<TapStream>(std::move(s), out), peer);
        std::lock_guard lock(wroteMu);
        wrote[std::string(id)] += out;
        served++;
      });
    }
    for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
      auto got = client->RequestIndex(base::Context::Background(), "server", IndexRequest{"f", "a", {"E1"}});
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Status, "ok");
      EXPECT_EQ(got->ETag, "E9");
      EXPECT_EQ(got->Files, *files);
    }
    // One call of the handler per round, also where the client was refused first: the refused
    // attempt reaches no handler, and the cache does not replace the call.
    EXPECT_EQ(asked, 2);
    // The client can have its answer before the server's task has stored its copy of the bytes, so
    // the test waits until both rounds are recorded.
    ASSERT_TRUE(testutil::WaitFor([&] {
      std::lock_guard lock(wroteMu);
      return served == 2;
    }));
    // One entry means that both rounds used the same protocol. This has to come before the lookups
    // below, because operator[] adds an entry for a missing key.
    EXPECT_EQ(wrote.size(), 1u);
    std::lock_guard lock(wroteMu);
    if (c.wantCompressed) {
      const std::string& z = wrote[std::string(kIndexZstdProtocol)];
      ASSERT_GT(z.size(), 8u);
      // The two answers must be identical, so each is exactly half of what was recorded.
      const std::string one = z.substr(0, z.size() / 2);
      EXPECT_EQ(one, z.substr(z.size() / 2));
      // Each byte goes through uint8_t first: where char is signed, a byte above 0x7f would
      // otherwise turn negative and set the higher bits of the sum.
      const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(one[0])) << 24 |
                         static_cast<uint32_t>(static_cast<uint8_t>(one[1])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(one[2])) << 8 | static_cast<uint8_t>(one[3]);
      ASSERT_EQ(n + 4, one.size());
      auto text = Decompress(std::string_view(one).substr(4), kMaxFrameSize);
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, plainText);
      // The compressed frame, its length included, must be less than a quarter of the plain text.
      EXPECT_LT(one.size() * 4, plainText.size()) << "compressed " << one.size() << " of " << plainText.size();
    } else {
      EXPECT_EQ(wrote[std::string(kIndexProtocol)], frame(plainText) + frame(plainText));
    }
  }
}

// Decompress has to know how large the result will be before it accepts a body. Each frame must
// state its size, and the sizes of all frames together must stay within the cap.
TEST(Decompress, RefusesWhatItCannotBound) {
  const std::string text(5000, 'x');
  const std::string z = CompressPart(text);
  // a frame that does not state its size
  std::string unsized;
  {
    ZSTD_CCtx* cc = ZSTD_createCCtx();
    // Leaves the content size out of the frame header, which gives a valid zstd frame that does
    // not say how large it will become.
    ZSTD_CCtx_setParameter(cc, ZSTD_c_contentSizeFlag, 0);
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    std::string buf(ZSTD_compressBound(text.size()) + 64, '\0');
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    // A return of 0 means the frame was finished in this one call; the buffer was sized with
    // ZSTD_compressBound so that the output fits.
    ASSERT_EQ(ZSTD_compressStream2(cc, &out, &in, ZSTD_e_end), 0u);
    buf.resize(out.pos);
    unsized = buf;
    ZSTD_freeCCtx(cc);
  }
  std::string corrupt = z;
  // XOR with a value other than zero changes the byte whatever it was before.
  corrupt[corrupt.size() - 2] ^= 0x5a;
  struct Case {
    const char* name;
    std::string body;
    uint32_t max;
    std::string want;  // "" : decompresses to the parts joined
  };
  // The text is 5000 bytes, so a cap of 5000 passes and 4999 fails. Two frames make 10000 and fail
  // at 9999 although each would fit alone. Parts may split the JSON anywhere, and an empty part
  // adds nothing.
  const Case cases[] = {
      {"one frame", z, kMaxFrameSize, ""},
      {"frames one after another", CompressPart("{\"a\":") + CompressPart("") + CompressPart("1}"), kMaxFrameSize, ""},
      {"exactly at the cap", z, 5000, ""},
      {"one byte over the cap", z, 4999, "message too large: 5000 bytes"},
      {"two frames over the cap together", z + z, 9999, "message too large: 10000 bytes"},
      {"no size stated", unsized, kMaxFrameSize, "compressed answer without its size"},
      {"cut short", z.substr(0, z.size() - 3), kMaxFrameSize, "corrupt compressed answer"},
      {"not zstd", "{\"type\":\"index_response\"}", kMaxFrameSize, "corrupt compressed answer"},
      {"damaged", corrupt, kMaxFrameSize, "corrupt compressed answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decompress(c.body, c.max);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // The rows that succeed give one of two texts: the long run, or the three parts joined.
      EXPECT_TRUE(*r == text || *r == "{\"a\":1}") << r->substr(0, 40);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
      EXPECT_TRUE(r.error().Is(base::Kind::Protocol));
    }
  }
}

// Under a bandwidth limit file bytes are paid for a slice at a time as they are
// read or written, never a whole block at once: paying for a block whole stops
// the reader (and so the sender's window) or the writer for as long as the block
// costs, which at a low rate outlasts the other side's patience.
TEST_F(ProtocolPair, LimitedFileBytesArePaidASliceAtATime) {
  constexpr size_t kBlock = 1 << 20;
  // One block is 16 of these slices, so paying for a whole block at once would show up as a single
  // amount far above this.
  constexpr int64_t kSlice = 64 * 1024;
  // Records each amount that was asked for. It has its own lock because payments can come from the
  // server's tasks while the client pays into its own record.
  struct Paid {
    std::mutex mu;
    std::vector<int64_t> takes;
    int64_t total() {
      std::lock_guard lock(mu);
      int64_t t = 0;
      for (auto n : takes) t += n;
      return t;
    }
    int64_t largest() {
      std::lock_guard lock(mu);
      int64_t m = 0;
      for (auto n : takes) m = std::max(m, n);
      return m;
    }
    size_t count() {
      std::lock_guard lock(mu);
      return takes.size();
    }
    // Builds the pair of functions a limit consists of: the first says whether the limit applies
    // to a peer, the second is called with the number of bytes to pay for. This one notes the
    // amount and grants it at once, so the test runs at full speed.
    Protocol::ByteLimit limit(bool applies) {
      return {[applies](const std::string&) { return applies; },
              [this](const base::Context&, const std::string&, int64_t n) {
                std::lock_guard lock(mu);
                takes.push_back(n);
                return base::Ok();
              }};
    }
  };
  const std::string data(kBlock, '\x5a');
  server->SetBlockRequestHandler([&](const std::string&, const BlockRequest&) -> base::Result<BlockResponse> {
    return BlockResponse{data, ""};
  });
  server->SetFileTransferHandler([&](const std::string&, const FileTransferRequest& r, std::unique_ptr<ByteStream> s) {
    for (size_t i = 0; i < r.Blocks.size(); i++)
      if (!WriteChunk(base::Context::Background(), *s, data)) return;
    (void)s->Close();
  });
  auto ctx = base::Context::Background();
  for (const bool applies : {true, false}) {
    SCOPED_TRACE(applies ? "limited" : "exempt");
    Paid sent, received;
    // Each side pays into a record of its own: the server for what it sends and the client for
    // what it receives.
    server->SetSendLimit(sent.limit(applies));
    client->SetReceiveLimit(received.limit(applies));

    auto b = client->RequestBlock(ctx, "server", BlockRequest{"f", "a", "p", 0, static_cast<int64_t>(kBlock), "h"});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*b->Data, data);
    int got = 0;
    auto t = client->RequestFileTransfer(ctx, "server", FileTransferRequest{"f", "a", "p", {{0, int64_t{kBlock}, "h"}, {1, int64_t{kBlock}, "h"}}},
                                         [&](int, std::string_view chunk) {
                                           EXPECT_EQ(chunk, data);
                                           ++got;
                                           return base::Ok();
                                         });
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(got, 2);
    // For an exempt peer the paying function must not be called at all, not even with zero.
    if (!applies) {
      EXPECT_EQ(sent.count(), 0u);
      EXPECT_EQ(received.count(), 0u);
      continue;
    }
    // the block answer (Base64 in its envelope) was written in slices, each paid first
    EXPECT_GE(sent.total(), static_cast<int64_t>(kBlock));
    // Paying for the block in one go would make the largest amount at least 1048576 instead of at
    // most 65536.
    EXPECT_LE(sent.largest(), kSlice);
    // both answers were read in slices: the block's and the transfer's two chunks
    EXPECT_GE(received.total(), static_cast<int64_t>(3 * kBlock));
    EXPECT_LE(received.largest(), kSlice);
  }
}
