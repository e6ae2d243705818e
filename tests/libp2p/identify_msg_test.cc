/*
 * Exercises the identify codec at three levels: one protobuf body, a stream of length-prefixed
 * bodies merged into one message, and a push applied to a message already held. Some tests encode
 * a filled message and read it back; others build wire bytes by hand to reach unknown fields, bad
 * addresses and broken framing. Lists behave differently by level: merging appends addresses,
 * while a push replaces the whole list it carries.
 */
#include "libp2p/identify_msg.h"

#include <gtest/gtest.h>

#include "libp2p/protobuf.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {
namespace {

Multiaddr addr(const char* text) { return Multiaddr::Parse(text).value(); }

// Leaves signedPeerRecord unset, so the stream test can tell that the record came from the second
// message alone.
IdentifyMessage sample() {
  IdentifyMessage m;
  m.publicKey = *FromHex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  m.listenAddrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4001")};
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  m.observedAddr = addr("/ip4/127.0.0.1/tcp/55555");
  m.protocolVersion = "ipfs/0.1.0";
  m.agentVersion = "velkaris/test";
  return m;
}

// Uses EXPECT rather than ASSERT so one run reports each field that differs. skippedAddrs is not
// compared, so a caller that cares must check it separately.
void expectSame(const IdentifyMessage& a, const IdentifyMessage& b) {
  EXPECT_EQ(a.publicKey, b.publicKey);
  EXPECT_EQ(a.listenAddrs, b.listenAddrs);
  EXPECT_EQ(a.protocols, b.protocols);
  EXPECT_EQ(a.observedAddr, b.observedAddr);
  EXPECT_EQ(a.protocolVersion, b.protocolVersion);
  EXPECT_EQ(a.agentVersion, b.agentVersion);
  EXPECT_EQ(a.signedPeerRecord, b.signedPeerRecord);
}

TEST(Identify, EncodesInTagOrderAndReadsBack) {
  IdentifyMessage m = sample();
  m.signedPeerRecord = Bytes{1, 2, 3};
  Bytes wire = EncodeIdentify(m);
  std::vector<uint32_t> tags;
  ProtoReader r(wire);
  ProtoField f;
  while (*r.Next(f)) tags.push_back(f.number);
  // A repeated field is written once per element, so two addresses give 2, 2 and two protocols
  // give 3, 3. The signed record set above is field 8; nothing is written as field 7.
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 2, 3, 3, 4, 5, 6, 8}));

  auto back = DecodeIdentify(wire);
  ASSERT_TRUE(back) << back.error().Text();
  expectSame(*back, m);
  EXPECT_EQ(back->skippedAddrs, 0u);
}

TEST(Identify, AbsentFieldsStayUnset) {
  // An empty body is a valid message with nothing set, whereas DecodeIdentifyStream refuses input
  // that holds no message at all.
  auto back = DecodeIdentify({});
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->publicKey);
  EXPECT_FALSE(back->observedAddr);
  EXPECT_FALSE(back->agentVersion);
  EXPECT_TRUE(back->protocols.empty());
}

TEST(Identify, SkipsUnknownFieldsAndUnparsableAddrs) {
  ProtoWriter w;
  w.Bytes(2, *FromHex("047f000001060fa1"));   // /ip4/127.0.0.1/tcp/4001
  w.Bytes(2, *FromHex("8e0300"));             // an address kind we do not know
  w.String(3, "/ipfs/id/1.0.0");
  w.Varint(7, 5);                             // a field we do not know
  // 04 is the ip4 code with its four address bytes missing.
  w.Bytes(4, *FromHex("04"));                 // a truncated observed address
  w.Bytes(99, *FromHex("aabb"));
  auto m = DecodeIdentify(w.Data());
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->listenAddrs.size(), 1u);
  EXPECT_EQ(m->listenAddrs[0].ToString(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(m->protocols, std::vector<std::string>{"/ipfs/id/1.0.0"});
  EXPECT_FALSE(m->observedAddr);
  // Counts the unknown listen address and the truncated observed one. The unknown fields 7 and 99
  // are passed over without being counted.
  EXPECT_EQ(m->skippedAddrs, 2u);
}

// go sends its signed record alone in a second message when the first is big.
TEST(Identify, StreamMergesSplitMessages) {
  IdentifyMessage first = sample();
  IdentifyMessage second;
  second.signedPeerRecord = Bytes{9, 9};
  second.listenAddrs = {addr("/ip4/10.0.0.1/tcp/1")};
  second.agentVersion = "later";
  Bytes wire = EncodeIdentifyFrame(first);
  Append(wire, EncodeIdentifyFrame(second));

  auto m = DecodeIdentifyStream(wire);
  ASSERT_TRUE(m) << m.error().Text();
  // Lists grow across messages, 2 + 1 = 3 addresses, while a single value is overwritten only if
  // the later message carries it: agentVersion changes, protocolVersion stays.
  EXPECT_EQ(m->listenAddrs.size(), 3u);
  EXPECT_EQ(m->listenAddrs.back().ToString(), "/ip4/10.0.0.1/tcp/1");
  EXPECT_EQ(m->protocols, first.protocols);
  EXPECT_EQ(m->agentVersion, "later");
  EXPECT_EQ(m->protocolVersion, "ipfs/0.1.0");
  EXPECT_EQ(m->signedPeerRecord, (Bytes{9, 9}));
}

TEST(Identify, StreamLimits) {
  Bytes one = EncodeIdentifyFrame(sample());
  auto repeat = [&one](size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) Append(out, one);
    return out;
  };
  // The body really has the announced length, one byte over the limit, so missing bytes cannot be
  // the reason for the rejection.
  Bytes oversized;
  AppendUvarint(oversized, kMaxIdentifyMessageSize + 1);
  oversized.resize(oversized.size() + kMaxIdentifyMessageSize + 1);
  // The length prefix still counts the removed byte, so the frame asks for one byte more than
  // follows.
  Bytes truncated = one;
  truncated.pop_back();
  // The top bit of 0x80 promises another length byte, and none follows.
  Bytes badLength = {0x80};
  // The framing is sound: 0x03 counts the three bytes after it. Inside, 0x12 opens field 2 as
  // length-delimited and 0x05 asks for five bytes where one is left, so the failure comes from the
  // body.
  Bytes badBody = {0x03, 0x12, 0x05, 0x00};

  struct Case { const char* name; Bytes wire; bool ok; };
  const Case cases[] = {
      {"ten messages", repeat(kMaxIdentifyMessages), true},
      {"eleven messages", repeat(kMaxIdentifyMessages + 1), false},
      {"message over 8 KiB", oversized, false},
      {"truncated last message", truncated, false},
      {"length cut short", badLength, false},
      {"malformed protobuf", badBody, false},
      {"nothing at all", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeIdentifyStream(c.wire);
    EXPECT_EQ(m.has_value(), c.ok);
    if (!m) {
      EXPECT_TRUE(m.error().Is(base::Kind::Protocol));
    }
  }
}

TEST(Identify, ListenAddrsAreCapped) {
  IdentifyMessage big;
  // Ports 0 to 149 make every address distinct, so a shorter list after decoding cannot come from
  // dropping duplicates.
  for (int i = 0; i < 150; ++i) {
    big.listenAddrs.push_back(Multiaddr::FromTcpEndpoint({{}, false, static_cast<uint16_t>(i)}));
  }
  auto m = DecodeIdentify(EncodeIdentify(big));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->listenAddrs.size(), kMaxIdentifyListenAddrs);
  // The copy is needed because the merge consumes *m. Both sides are already at the cap, so the
  // merge has to leave the list at the same size.
  IdentifyMessage merged = *m;
  MergeIdentify(merged, std::move(*m));
  EXPECT_EQ(merged.listenAddrs.size(), kMaxIdentifyListenAddrs);
}

TEST(Identify, PushReplacesOnlyWhatItCarries) {
  IdentifyMessage known = sample();
  IdentifyMessage push;
  push.listenAddrs = {addr("/ip4/192.168.1.2/tcp/9")};
  push.agentVersion = "new agent";
  ApplyIdentifyPush(known, std::move(push));
  // The one pushed address takes the place of both known ones; a merge would have given three.
  ASSERT_EQ(known.listenAddrs.size(), 1u);
  EXPECT_EQ(known.listenAddrs[0].ToString(), "/ip4/192.168.1.2/tcp/9");
  EXPECT_EQ(known.protocols, sample().protocols);
  EXPECT_EQ(known.agentVersion, "new agent");
  EXPECT_EQ(known.protocolVersion, "ipfs/0.1.0");
  EXPECT_EQ(known.publicKey, sample().publicKey);

  // Starts from the result of the first push, so the single address must survive a push without
  // addresses.
  IdentifyMessage protocolsOnly;
  protocolsOnly.protocols = {"/x/1"};
  ApplyIdentifyPush(known, std::move(protocolsOnly));
  EXPECT_EQ(known.protocols, std::vector<std::string>{"/x/1"});
  EXPECT_EQ(known.listenAddrs.size(), 1u);
}

}  // namespace
}  // namespace velkaris::libp2p
