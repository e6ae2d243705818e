// The connection-upgrade layers over an in-memory pipe: multistream-select, the
// Noise handshake and frames, and Yamux sessions driven by hand-written frames.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libp2p/multistream.h"
#include "libp2p/noise.h"
#include "libp2p/varint.h"
#include "libp2p/yamux.h"
#include "mem_pipe.h"

namespace velkaris::libp2p {
namespace {

using testing::MemPipe;
using testing::RunSync;

// A message is a varint length, the text and a newline, with the newline counted: "na" becomes 03
// 'n' 'a' '\n'.
Bytes msg(std::string_view text) { return EncodeMultistreamMessage(text); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}
// Plain bytes with no length or newline, for data that follows a negotiation.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- multistream ----

struct Responded {
  // Stays empty if the negotiation threw; then err is set instead.
  std::optional<std::string> protocol;
  std::optional<base::Error> err;
  // What could still be read after the negotiation, up to the end of the stream. It shows that
  // bytes arriving together with the last proposal are not swallowed.
  Bytes leftover;
  Bytes wrote;
};

// Runs the responder with `input` arriving in two pieces split at `split`.
Responded respond(const Bytes& input, size_t split) {
  asio::io_context io;
  MemPipe pipe(io.get_executor());
  BufferedStream s(pipe.TakeEnd(0));
  Responded r;
  bool done = false;
  auto supported = [](std::string_view p) { return p == "/echo/1.0.0"; };
  // The coroutine refers to locals of respond, so it has to finish before respond returns. The
  // done check after the last poll verifies that.
  auto run = [&]() -> Task<void> {
    try {
      r.protocol = co_await MultistreamHandle(s, supported);
      uint8_t buf[64];
      for (;;) {
        size_t n = co_await s.ReadSome(std::span<uint8_t>(buf, sizeof buf));
        if (n == 0) break;
        r.leftover.insert(r.leftover.end(), buf, buf + n);
      }
    } catch (...) {
      // Exceptions are kept as a value here, because with a detached coroutine nobody would
      // receive them.
      r.err = ErrorFrom(std::current_exception());
    }
    done = true;
  };
  asio::co_spawn(io, run, asio::detached);
  pipe.Feed(0, ByteView(input).first(split));
  // Polling between the two pieces makes the responder use up the first and wait for more, so the
  // split is really seen by the parser.
  io.poll();
  pipe.Feed(0, ByteView(input).subspan(split));
  io.poll();
  // Without the end of stream the leftover loop would wait for more data and done would stay
  // false.
  pipe.FeedEof(0);
  io.poll();
  EXPECT_TRUE(done);
  // End 0 belongs to the responder, so what it wrote is waiting at end 1.
  r.wrote = pipe.Pending(1);
  return r;
}

TEST(Multistream, ResponderAtEverySplitPoint) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::string> want;  // none: must fail
    Bytes wantWritten;
    Bytes wantLeftover;
  };
  const Case cases[] = {
      {"header, proposal and first data in one segment",
       cat({msg("/multistream/1.0.0"), msg("/echo/1.0.0"), text("DATA")}), "/echo/1.0.0",
       cat({msg("/multistream/1.0.0"), msg("/echo/1.0.0")}), text("DATA")},
      {"na then a second proposal",
       cat({msg("/multistream/1.0.0"), msg("/tls/1.0.0"), msg("/echo/1.0.0")}), "/echo/1.0.0",
       cat({msg("/multistream/1.0.0"), msg("na"), msg("/echo/1.0.0")}), {}},
      {"wrong header", cat({msg("/multistream/2.0.0"), msg("/echo/1.0.0")}), std::nullopt, {}, {}},
      {"line without newline", cat({msg("/multistream/1.0.0"), Bytes{3, 'a', 'b', 'c'}}),
       std::nullopt, msg("/multistream/1.0.0"), {}},
      {"line over 1024 bytes", cat({msg("/multistream/1.0.0"), EncodeUvarint(2000), Bytes(2000, 'x')}),
       std::nullopt, msg("/multistream/1.0.0"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends are included, so one piece may be empty. The first case has 20 + 13 + 4 = 37 bytes
    // and runs 38 times, which covers cuts inside a length, a text and the data behind them.
    for (size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(split);
      Responded r = respond(c.input, split);
      if (!c.want) {
        ASSERT_TRUE(r.err.has_value());
        EXPECT_TRUE(r.err->Is(base::Kind::Protocol)) << r.err->Text();
        continue;
      }
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_EQ(r.protocol, c.want);
      EXPECT_EQ(r.wrote, c.wantWritten);
      EXPECT_EQ(r.leftover, c.wantLeftover);
    }
  }
}

TEST(Multistream, InitiatorPipelinesAndFallsBack) {
  asio::io_context io;
  MemPipe pipe(io.get_executor());
  BufferedStream s(pipe.TakeEnd(0));
  // the responder answers the first proposal "na" and accepts the second, with
  // the first bytes of the protocol right behind the echo
  pipe.Feed(0, cat({msg("/multistream/1.0.0"), msg("na"), msg("/noise"), text("X")}));
  const std::vector<std::string> offer = {"/tls/1.0.0", "/noise"};
  // The answers are already in the pipe, so the call can run to its end without a live responder.
  auto got = RunSync(io, MultistreamSelect(s, offer));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "/noise");
  EXPECT_EQ(pipe.Pending(1), cat({msg("/multistream/1.0.0"), msg("/tls/1.0.0"), msg("/noise")}));
  // The "X" read along with the last answer must remain in the BufferedStream. The next layer has
  // to go on with this same object, or it would lose that byte.
  EXPECT_EQ(s.Buffered(), 1u);

  asio::io_context io2;
  MemPipe refused(io2.get_executor());
  BufferedStream s2(refused.TakeEnd(0));
  refused.Feed(0, cat({msg("/multistream/1.0.0"), msg("na")}));
  const std::vector<std::string> one = {"/x"};
  auto none = RunSync(io2, MultistreamSelect(s2, one));
  ASSERT_FALSE(none);
  // Running out of proposals is not a fault of the peer, so it is NotFound and not Protocol.
  EXPECT_TRUE(none.error().Is(base::Kind::NotFound));
}

// ---- noise ----

KeyPair seedKey(uint8_t fill) {
  Bytes seed(32, fill);
  return *KeyPair::FromSeed(seed);
}

// An empty slot means that side never finished; a filled one holds either the secured stream or
// the error.
struct SecurePair {
  std::optional<base::Result<SecureResult>> init, resp;
};

// Runs both sides of a Noise handshake as coroutines on one io_context and returns when neither
// has work left. End 0 is the initiator and end 1 the responder. Failures come back in the slots
// and are not thrown.
SecurePair handshake(asio::io_context& io, MemPipe& pipe, const KeyPair& a, const KeyPair& b,
                     const PeerId& expected, std::vector<std::string> muxA,
                     std::vector<std::string> muxB) {
  SecurePair out;
  // The expected peer and the muxer list are taken by value, so they live in the coroutine frame.
  // The key and the slot are references into the caller and into out, which outlive the run below.
  auto side = [&](int end, bool initiator, const KeyPair& key, PeerId exp,
                  std::vector<std::string> mux,
                  std::optional<base::Result<SecureResult>>& slot) -> Task<void> {
    try {
      auto lower = std::make_unique<BufferedStream>(pipe.TakeEnd(end));
      auto r = co_await NoiseSecure(std::move(lower), initiator, key, exp, mux);
      slot = std::move(r);
    } catch (...) {
      slot = base::Fail(ErrorFrom(std::current_exception()));
      // Closing our end lets the other side's pending read finish, so its slot gets filled as
      // well.
      pipe.Peek(end).Close();
    }
  };
  auto t1 = side(0, true, a, expected, muxA, out.init);
  // The responder does not know who is calling. An empty PeerId accepts whichever identity the
  // peer proves.
  auto t2 = side(1, false, b, PeerId(), muxB, out.resp);
  asio::co_spawn(io, std::move(t1), asio::detached);
  asio::co_spawn(io, std::move(t2), asio::detached);
  io.run();
  // When run ends for lack of work the context stays stopped. Without the restart, later calls on
  // the same io would return at once.
  io.restart();
  return out;
}

TEST(Noise, HandshakeProvesIdentitiesAndPicksMuxer) {
  const std::vector<std::string> yamux = {"/yamux/1.0.0"};
  struct Case {
    const char* name;
    // Order is preference: when the initiator lists mplex first and the responder yamux first, the
    // result is mplex. An empty list on either side is no failure, the handshake just settles no
    // muxer; two lists with nothing in common are one.
    std::vector<std::string> initiator, responder;
    bool ok;
    std::optional<std::string> muxer;
  };
  const Case cases[] = {
      {"both offer yamux", yamux, yamux, true, "/yamux/1.0.0"},
      {"initiator lists none", {}, yamux, true, std::nullopt},
      {"responder lists none", yamux, {}, true, std::nullopt},
      {"initiator order wins", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}, true,
       "/mplex/6.7.0"},
      {"nothing in common", {"/a"}, {"/b"}, false, std::nullopt},
  };
  KeyPair a = seedKey(1), b = seedKey(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemPipe pipe(io.get_executor());
    auto r = handshake(io, pipe, a, b, PeerId::FromPublicKey(b.Public()), c.initiator, c.responder);
    // Both slots must be filled even when the handshake is meant to fail; a side left hanging is
    // an error of its own.
    ASSERT_TRUE(r.init && r.resp);
    if (!c.ok) {
      // It is enough that one side fails, and the test does not fix which.
      EXPECT_FALSE(*r.init && *r.resp);
      continue;
    }
    ASSERT_TRUE(*r.init) << r.init->error().Text();
    ASSERT_TRUE(*r.resp) << r.resp->error().Text();
    // The keys are checked crosswise: each side must have learned the other's identity, not its
    // own.
    EXPECT_EQ((*r.init)->remotePeer, PeerId::FromPublicKey(b.Public()));
    EXPECT_EQ((*r.resp)->remotePeer, PeerId::FromPublicKey(a.Public()));
    EXPECT_EQ((*r.init)->muxer, c.muxer);
    EXPECT_EQ((*r.resp)->muxer, c.muxer);
  }
}

TEST(Noise, WrongExpectedPeerIsRefused) {
  asio::io_context io;
  MemPipe pipe(io.get_executor());
  KeyPair a = seedKey(1), b = seedKey(2), other = seedKey(3);
  // The responder is honest and proves key b. Only the initiator's expectation is wrong, so the
  // refusal has to come from comparing peer ids.
  auto r = handshake(io, pipe, a, b, PeerId::FromPublicKey(other.Public()), {}, {});
  ASSERT_TRUE(r.init);
  ASSERT_FALSE(*r.init);
  EXPECT_TRUE(r.init->error().Is(base::Kind::Protocol));
  EXPECT_NE(r.init->error().Text().find("peer id mismatch"), std::string::npos);
}

TEST(Noise, SignatureByAnotherKeyIsRefused) {
  // a responder that presents key b but signs its static key with key c
  asio::io_context io;
  MemPipe pipe(io.get_executor());
  KeyPair a = seedKey(1), b = seedKey(2), c = seedKey(3);
  std::optional<base::Result<SecureResult>> init;
  auto initiator = [&]() -> Task<void> {
    try {
      auto lower = std::make_unique<BufferedStream>(pipe.TakeEnd(0));
      // No particular peer is expected, so a peer id mismatch cannot be what ends this handshake.
      PeerId anyone;
      std::vector<std::string> noMuxers;
      init = co_await NoiseSecure(std::move(lower), true, a, anyone, noMuxers);
    } catch (...) {
      init = base::Fail(ErrorFrom(std::current_exception()));
    }
  };
  asio::co_spawn(io, initiator, asio::detached);
  // Runs the initiator until it has sent its first message and waits for the answer.
  io.poll();
  Bytes m1 = pipe.Pending(1);
  // m1 is a copy, so the pipe can be emptied.
  pipe.Pending(1).clear();
  // The first message is the 2-byte length and a bare 32-byte ephemeral key, with no payload yet.
  ASSERT_EQ(m1.size(), 2u + 32u);
  auto hs = *NoiseHandshake::New(false);
  ASSERT_TRUE(hs->ReadMessage(ByteView(m1).subspan(2)));
  // The identity key signs this fixed prefix followed by the Noise static key. That signature is
  // what ties the encrypted channel to a peer.
  Bytes toSign = text("noise-libp2p-static-key:");
  Append(toSign, hs->LocalStatic());
  // The signed bytes are right and the signature is genuine, but it is by c while the payload
  // presents b's key.
  auto sig = c.Sign(toSign);
  NoiseIdentityPayload p;
  p.identityKey = b.Public().Marshal();
  p.identitySig.assign(sig.begin(), sig.end());
  auto m2 = *hs->WriteMessage(EncodeNoisePayload(p));
  // Noise messages travel behind a big-endian 16-bit length, which the handshake state does not
  // add itself.
  Bytes framed = {static_cast<uint8_t>(m2.size() >> 8), static_cast<uint8_t>(m2.size())};
  Append(framed, m2);
  pipe.Feed(0, framed);
  io.poll();
  ASSERT_TRUE(init);
  ASSERT_FALSE(*init);
  EXPECT_NE(init->error().Text().find("bad identity signature"), std::string::npos);
}

TEST(Noise, LargeWritesAreCutIntoFramesAndReadInPieces) {
  asio::io_context io;
  MemPipe pipe(io.get_executor());
  KeyPair a = seedKey(1), b = seedKey(2);
  auto r = handshake(io, pipe, a, b, PeerId(), {}, {});
  ASSERT_TRUE(*r.init && *r.resp);
  // written keeps the handshake messages too, so their size marks where the first data frame
  // starts.
  size_t handshakeBytes = pipe.Peek(0).written.size();
  pipe.Peek(1).chunk = 777;  // the reader gets odd-sized pieces
  Bytes data(200000);
  // A changing pattern shows lost or swapped pieces, which constant bytes would hide.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  auto& sender = *(*r.init)->stream;
  auto& receiver = *(*r.resp)->stream;
  ASSERT_TRUE(RunSync(io, sender.Write(data)));
  Bytes got;
  // ReadSome may return less than the buffer holds, so pieces are collected until all the data is
  // there.
  while (got.size() < data.size()) {
    Bytes buf(100000);
    auto n = RunSync(io, receiver.ReadSome(buf));
    ASSERT_TRUE(n) << n.error().Text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
  // every frame on the wire fits the 2-byte length
  const Bytes& wire = pipe.Peek(0).written;
  size_t frames = 0;
  for (size_t at = handshakeBytes; at < wire.size(); ++frames) {
    // Walks the frames by their big-endian lengths; each step skips the 2 length bytes and the
    // body.
    size_t len = (size_t{wire[at]} << 8) | wire[at + 1];
    EXPECT_LE(len, kNoiseMaxMessage);
    at += 2 + len;
  }
  // Adding one less than the maximum rounds the division up. The count must be the smallest
  // possible, so the sender may not cut frames shorter than needed.
  EXPECT_EQ(frames, (data.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext);
}

TEST(NoiseFrameReader, SplitsTamperedAndShortFrames) {
  std::array<uint8_t, 32> key{};
  key[0] = 9;
  NoiseCipher enc;
  enc.SetKey(key);
  Bytes wire;
  // The empty message still becomes a frame, made up of the tag alone.
  for (std::string_view m : {"first", "", "third frame"}) {
    Bytes frame;
    const ByteView pieces[] = {AsBytes(m)};
    ASSERT_TRUE(enc.Encrypt({}, pieces, frame));
    wire.push_back(static_cast<uint8_t>(frame.size() >> 8));
    wire.push_back(static_cast<uint8_t>(frame.size()));
    Append(wire, frame);
  }
  // Each reader gets a new cipher, because Noise counts its nonce up with every frame. A decryptor
  // that had already read frames would reject the first one.
  auto reader = [&] {
    NoiseCipher dec;
    dec.SetKey(key);
    return NoiseFrameReader(std::move(dec));
  };
  {
    SCOPED_TRACE("one byte at a time");
    auto r = reader();
    std::vector<std::string> got;
    for (uint8_t b : wire) {
      r.Feed(ByteView(&b, 1));
      ByteView plain;
      std::string why;
      while (r.Next(plain, why) == NoiseFrameReader::Status::Frame) got.emplace_back(AsText(plain));
    }
    // The empty string has to appear: an empty frame is a frame, not a sign that more bytes are
    // needed.
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third frame"}));
  }
  struct Bad {
    const char* name;
    Bytes wire;
  };
  Bytes flipped = wire;
  // Bytes 0 and 1 are the length, and "first" is encrypted in bytes 2 to 6. Index 5 therefore hits
  // ciphertext and leaves the length right, so the tag check has to catch it.
  flipped[5] ^= 1;
  const Bad bad[] = {
      {"flipped ciphertext bit", flipped},
      {"frame shorter than its tag", Bytes{0, 3, 1, 2, 3}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = reader();
    r.Feed(c.wire);
    ByteView plain;
    std::string why;
    // The second case claims 3 bytes, fewer than the 16-byte tag, and must be refused before
    // anything is decrypted.
    EXPECT_EQ(r.Next(plain, why), NoiseFrameReader::Status::Bad);
  }
}

// ---- yamux ----

Bytes frame(YamuxType t, uint16_t flags, uint32_t id, uint32_t len, Bytes payload = {}) {
  Bytes out(kYamuxHeaderLen);
  EncodeYamuxHeader({t, flags, id, len}, out.data());
  Append(out, payload);
  return out;
}

TEST(Yamux, HeaderDecoding) {
  // Stream 0 is the session itself. Data and window updates need a real stream, pings and go-aways
  // must use 0, and both directions of that rule are tried.
  struct Case {
    const char* name;
    Bytes header;
    bool ok;
  };
  const Case cases[] = {
      {"data on stream 1", frame(YamuxType::Data, kYamuxSyn, 1, 5), true},
      {"ping on the session", frame(YamuxType::Ping, kYamuxSyn, 0, 7), true},
      {"version 1", Bytes{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"type 4", Bytes{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"data on stream 0", frame(YamuxType::Data, 0, 0, 0), false},
      {"window update on stream 0", frame(YamuxType::WindowUpdate, 0, 0, 1), false},
      {"ping on a stream", frame(YamuxType::Ping, kYamuxSyn, 3, 0), false},
      {"go-away on a stream", frame(YamuxType::GoAway, 0, 3, 0), false},
      {"short", Bytes{0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = DecodeYamuxHeader(c.header);
    EXPECT_EQ(h.has_value(), c.ok);
    if (!h) {
      EXPECT_TRUE(h.error().Is(base::Kind::Protocol));
    }
  }
  // Every field is big-endian: flags 00 05 are SYN and FIN, stream 00 00 01 02 is 256 + 2 = 258,
  // and length 00 04 00 00 is 4 * 65536 = 262144.
  auto h = DecodeYamuxHeader(Bytes{0, 1, 0, 5, 0, 0, 1, 2, 0, 4, 0, 0});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, YamuxType::WindowUpdate);
  EXPECT_EQ(h->flags, kYamuxSyn | kYamuxFin);
  EXPECT_EQ(h->streamId, 258u);
  EXPECT_EQ(h->length, 262144u);
}

// A session on end 0 of a pipe; the test plays the peer on end 1 with raw frames.
YamuxOptions quiet() {
  YamuxOptions o;
  // A zero interval keeps keep-alive pings out of the frames the tests count.
  o.keepAlive = std::chrono::milliseconds(0);
  return o;
}

// Holds one session and everything it reports. io comes first because pipe is built from its
// executor, and since members are destroyed in reverse order, the streams and the session go
// before the pipe and the context.
struct SessionRig {
  asio::io_context io;
  MemPipe pipe{io.get_executor()};
  std::shared_ptr<YamuxSession> session;
  std::vector<std::shared_ptr<MuxedStream>> inbound;
  // Empty as long as the session has not reported its end, so tests also use it to check that a
  // session survived.
  std::optional<base::Error> closedWith;

  // A client session opens odd stream IDs and expects even ones from the peer; a server session
  // does the reverse.
  explicit SessionRig(bool client = true, YamuxOptions o = quiet()) {
    o.client = client;
    session = std::make_shared<YamuxSession>(pipe.TakeEnd(0), o, io.get_executor());
    // The callbacks keep a pointer to this rig, so it must stay where it was built for as long as
    // the session may call them.
    session->Start([this](std::shared_ptr<MuxedStream> s) { inbound.push_back(std::move(s)); },
                   [this](const base::Error& e) { closedWith = e; });
    io.poll();
  }
  void peerSends(const Bytes& b) {
    pipe.Feed(0, b);
    io.poll();
  }
  // Frames the session wrote since the last call.
  std::vector<std::pair<YamuxHeader, Bytes>> written() {
    std::vector<std::pair<YamuxHeader, Bytes>> out;
    // A reference, so the erase at the end really takes the parsed frames out of the pipe and the
    // next call starts after them.
    Bytes& w = pipe.Pending(1);
    size_t at = 0;
    while (w.size() - at >= kYamuxHeaderLen) {
      auto h = *DecodeYamuxHeader(ByteView(w).subspan(at));
      // Only Data has a body to skip. A 5-byte Data frame moves on by 12 + 5 = 17 bytes, but a
      // window update of 262144 only by its 12-byte header.
      size_t payload = h.type == YamuxType::Data ? h.length : 0;
      out.emplace_back(h, Bytes(w.begin() + static_cast<ptrdiff_t>(at + kYamuxHeaderLen),
                                w.begin() + static_cast<ptrdiff_t>(at + kYamuxHeaderLen + payload)));
      at += kYamuxHeaderLen + payload;
    }
    w.erase(w.begin(), w.begin() + static_cast<ptrdiff_t>(at));
    return out;
  }
};

TEST(Yamux, AcceptsWindowUpdateSynAndDeliversDataThenEnd) {
  SessionRig rig;  // we dialled: the peer opens even stream IDs
  rig.peerSends(cat({frame(YamuxType::WindowUpdate, kYamuxSyn, 2, 0),
                     frame(YamuxType::Data, kYamuxFin, 2, 5, text("hello"))}));
  ASSERT_EQ(rig.inbound.size(), 1u);
  auto frames = rig.written();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].first.streamId, 2u);
  // The first frame back on a stream the peer opened has to acknowledge it.
  EXPECT_TRUE(frames[0].first.flags & kYamuxAck);
  Bytes buf(16);
  auto n = RunSync(rig.io, rig.inbound[0]->ReadSome(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), text("hello"));
  auto end = RunSync(rig.io, rig.inbound[0]->ReadSome(buf));
  ASSERT_TRUE(end);
  // FIN came in the same frame as "hello", yet the data is read first, and only the next read
  // returns 0 for the end.
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(rig.closedWith);
}

TEST(Yamux, AnswersPingsWithTheSameValue) {
  SessionRig rig;
  rig.peerSends(frame(YamuxType::Ping, kYamuxSyn, 0, 0xdeadbeef));
  auto frames = rig.written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.type, YamuxType::Ping);
  // Compared for equality: a reply with SYN still set would be a new ping and not an answer.
  EXPECT_EQ(frames[0].first.flags, kYamuxAck);
  EXPECT_EQ(frames[0].first.length, 0xdeadbeefu);
}

TEST(Yamux, MisbehavingPeerEndsTheSession) {
  struct Case {
    const char* name;
    Bytes input;
    // Part of the expected error text, so a case cannot pass by failing for another cause.
    // Rewording these errors means changing this table too.
    const char* reason;
  };
  const Case cases[] = {
      {"data beyond the window",
       cat({frame(YamuxType::WindowUpdate, kYamuxSyn, 2, 0),
            frame(YamuxType::Data, 0, 2, kYamuxInitialWindow + 1, Bytes(kYamuxInitialWindow + 1, 'x'))}),
       "exceed"},
      {"stream of our parity", frame(YamuxType::WindowUpdate, kYamuxSyn, 3, 0), "parity"},
      {"stream opened twice",
       cat({frame(YamuxType::WindowUpdate, kYamuxSyn, 2, 0), frame(YamuxType::WindowUpdate, kYamuxSyn, 2, 0)}),
       "twice"},
      {"bad version", Bytes{1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, since the one before has ended.
    SessionRig rig;
    rig.peerSends(c.input);
    ASSERT_TRUE(rig.closedWith);
    EXPECT_TRUE(rig.closedWith->Is(base::Kind::Protocol)) << rig.closedWith->Text();
    EXPECT_NE(rig.closedWith->Text().find(c.reason), std::string::npos) << rig.closedWith->Text();
    EXPECT_TRUE(rig.session->IsClosed());
  }
}

TEST(Yamux, WritesStopAtThePeersWindow) {
  SessionRig rig;
  auto st = RunSync(rig.io, rig.session->OpenStream());
  ASSERT_TRUE(st);
  // 614400 bytes are more than two 256 KiB windows (524288) and less than three, so the write has
  // to stop twice.
  Bytes data(600 * 1024, 'd');
  bool done = false;
  auto write = [&]() -> Task<void> {
    co_await (*st)->Write(data);
    // Set only once Write returns, which must not happen while bytes still wait for credit.
    done = true;
  };
  asio::co_spawn(rig.io, write, asio::detached);
  rig.io.poll();
  // written() empties the pipe, so each call counts only the bytes sent since the last one.
  auto countData = [&] {
    size_t n = 0;
    for (auto& [h, p] : rig.written()) {
      if (h.type == YamuxType::Data) n += h.length;
      EXPECT_EQ(h.streamId, 1u);
    }
    return n;
  };
  EXPECT_EQ(countData(), kYamuxInitialWindow);
  EXPECT_FALSE(done);
  // This update carries ACK as well as credit, and the credit must count even on the frame that
  // accepts the stream.
  rig.peerSends(frame(YamuxType::WindowUpdate, kYamuxAck, 1, kYamuxInitialWindow));
  EXPECT_EQ(countData(), kYamuxInitialWindow);
  rig.peerSends(frame(YamuxType::WindowUpdate, 0, 1, kYamuxInitialWindow));
  // The third window is not used up: 614400 - 524288 = 90112 bytes are left, and then the write
  // completes.
  EXPECT_EQ(countData(), data.size() - 2 * kYamuxInitialWindow);
  EXPECT_TRUE(done);
}

TEST(Yamux, ResetFailsPendingReadAndGrantsFollowReads) {
  SessionRig rig(false);  // we listened: the peer opens odd IDs
  // A Data frame with SYN opens the stream and delivers its bytes in one go. 200 KiB stays inside
  // the 256 KiB window.
  rig.peerSends(frame(YamuxType::Data, kYamuxSyn, 1, 200 * 1024, Bytes(200 * 1024, 'a')));
  ASSERT_EQ(rig.inbound.size(), 1u);
  auto s = rig.inbound[0];
  // Throws away the frames sent so far, so that only credit granted after the read is counted
  // below.
  rig.written();
  // reading more than half the window sends a window update back
  Bytes buf(200 * 1024);
  auto n = RunSync(rig.io, s->ReadSome(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 200u * 1024);
  // Gives the session a chance to write the window update if it had not done so when the read
  // returned.
  rig.io.poll();
  uint64_t granted = 0;
  for (auto& [h, p] : rig.written())
    if (h.type == YamuxType::WindowUpdate && h.streamId == 1) granted += h.length;
  EXPECT_GE(granted, 200u * 1024);

  std::optional<base::Error> readErr;
  auto read = [&]() -> Task<void> {
    try {
      co_await s->ReadSome(buf);
    } catch (...) {
      readErr = ErrorFrom(std::current_exception());
    }
  };
  asio::co_spawn(rig.io, read, asio::detached);
  rig.io.poll();
  // The read must be waiting at this point, or the reset would not be tested against a pending
  // read.
  EXPECT_FALSE(readErr);
  rig.peerSends(frame(YamuxType::WindowUpdate, kYamuxRst, 1, 0));
  ASSERT_TRUE(readErr);
  EXPECT_TRUE(readErr->Is(base::Kind::Closed));
  // A reset ends one stream and not the session.
  EXPECT_FALSE(rig.closedWith);
}

// Bytes that arrived before the peer's reset are read first, then the reset;
// a reset of our own drops what was not read.
TEST(Yamux, BytesBeforeAPeersResetAreStillRead) {
  for (const bool sameFrame : {false, true}) {
    SCOPED_TRACE(sameFrame ? "data and reset in one frame" : "reset after the data");
    SessionRig rig;  // our stream 1, as a proposal the peer refuses
    auto st = RunSync(rig.io, rig.session->OpenStream());
    ASSERT_TRUE(st);
    if (sameFrame) {
      // These are the raw bytes of a refusal without its length, as only their delivery matters
      // here. The reset flag must not discard the data that comes in the same frame.
      rig.peerSends(frame(YamuxType::Data, kYamuxAck | kYamuxRst, 1, 3, text("na\n")));
    } else {
      rig.peerSends(cat({frame(YamuxType::Data, kYamuxAck, 1, 3, text("na\n")),
                         frame(YamuxType::WindowUpdate, kYamuxRst, 1, 0)}));
    }
    Bytes buf(16);
    auto n = RunSync(rig.io, (*st)->ReadSome(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), text("na\n"));
    // The reset shows up as an error and not as a read of 0, so a cut-off stream cannot be
    // mistaken for a finished one.
    auto after = RunSync(rig.io, (*st)->ReadSome(buf));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(base::Kind::Closed)) << after.error().Text();
    EXPECT_FALSE(rig.closedWith);
  }
  SessionRig rig(false);
  rig.peerSends(frame(YamuxType::Data, kYamuxSyn, 1, 3, text("abc")));
  ASSERT_EQ(rig.inbound.size(), 1u);
  // "abc" has arrived but not been read. After our own reset the next read must fail and not
  // return it.
  rig.inbound[0]->Reset();
  Bytes buf(16);
  auto n = RunSync(rig.io, rig.inbound[0]->ReadSome(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::Kind::Closed));
}

TEST(Yamux, StreamLimitsAndGoAway) {
  YamuxOptions o = quiet();
  o.maxInboundStreams = 2;
  SessionRig rig(true, o);
  rig.peerSends(cat({frame(YamuxType::WindowUpdate, kYamuxSyn, 2, 0), frame(YamuxType::WindowUpdate, kYamuxSyn, 4, 0),
                     frame(YamuxType::WindowUpdate, kYamuxSyn, 6, 0)}));
  // Streams 2 and 4 fill the limit. Stream 6 is never handed to the accept callback and gets a
  // reset, while the session goes on.
  EXPECT_EQ(rig.inbound.size(), 2u);
  bool refused = false;
  for (auto& [h, p] : rig.written())
    if (h.streamId == 6 && (h.flags & kYamuxRst)) refused = true;
  EXPECT_TRUE(refused);
  EXPECT_FALSE(rig.closedWith);

  // after the peer's go-away no stream of ours may open; the open ones go on
  rig.peerSends(frame(YamuxType::GoAway, 0, 0, 0));
  // Refused on our side with Closed, without needing an answer from the peer.
  auto st = RunSync(rig.io, rig.session->OpenStream());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Kind::Closed));
  auto w = RunSync(rig.io, rig.inbound[0]->Write(text("still here")));
  EXPECT_TRUE(w);
}

TEST(Yamux, UnansweredKeepAliveEndsTheSession) {
  YamuxOptions o;
  o.keepAlive = std::chrono::milliseconds(20);
  o.pingTimeout = std::chrono::milliseconds(20);
  SessionRig rig(true, o);
  // If the constructor's poll ran out of work it left the context stopped, and run_for would
  // return without waiting for the timers.
  rig.io.restart();
  // Real timers are used. The end is due after about 20 + 20 ms, and the loop allows up to 50 * 10
  // = 500 ms for slow machines but stops soon after the session closes.
  for (int i = 0; i < 50 && !rig.closedWith; ++i) rig.io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rig.closedWith);
  EXPECT_NE(rig.closedWith->Text().find("keep-alive"), std::string::npos);
  // Makes sure a ping was really sent, so the session ended for want of an answer and not before
  // asking.
  bool pinged = false;
  for (auto& [h, p] : rig.written())
    if (h.type == YamuxType::Ping && (h.flags & kYamuxSyn)) pinged = true;
  EXPECT_TRUE(pinged);
}

}  // namespace
}  // namespace velkaris::libp2p
