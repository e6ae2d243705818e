/*
 * Checks the DNS message codec from both sides: Encode and Parse against each other, and each
 * against packets written out byte by byte. The hand-built packets matter because a round trip
 * alone would pass if both sides shared the same mistake. Small helpers assemble raw bytes, a
 * 12-byte header and a PTR record, and the tables of bad input expect a failed result for each
 * packet or message. Offsets inside packets count from the start of the header, so the first name
 * sits at 12.
 */
#include "discovery/dns.h"

#include <gtest/gtest.h>

using namespace velkaris::discovery;

namespace {

// Takes ints so that values such as 0xC0 need no cast at the call, and appends them one at a time
// so that zero bytes stay in the string; a plain C literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// header with the given counts
std::string header(int qd, int an, int ns = 0, int ar = 0, int flags = 0x8400) {
  // Writes each count as a zero byte and one low byte, so a count must stay within 0 to 255. The
  // default flags 0x8400 go out as 0x84, 0x00 and mark a response.
  return bytes({0, 0, flags >> 8, flags & 0xFF, 0, qd, 0, an, 0, ns, 0, ar});
}

// Leaves the class at the record's default, which CompressionBytes expects on the wire as 0, 1.
dns::Record ptr(std::string name, std::string target) {
  dns::Record r;
  r.name = std::move(name);
  r.type = dns::kTypePTR;
  r.ttl = 120;
  r.target = std::move(target);
  return r;
}

}  // namespace

TEST(Dns, RoundTrip) {
  dns::Message m;
  m.id = 0x1234;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions.push_back({"morrastavine.local.local.", dns::kTypePTR, dns::kClassIN, true});
  m.answers.push_back(ptr("morrastavine.local.local.", "abc123.morrastavine.local.local."));
  dns::Record srv;
  srv.name = "abc123.morrastavine.local.local.";
  srv.type = dns::kTypeSRV;
  srv.cacheFlush = true;
  srv.ttl = 120;
  srv.priority = 1;
  srv.weight = 2;
  srv.port = 42000;
  srv.target = "abc123.local.";
  dns::Record txt;
  txt.name = srv.name;
  txt.type = dns::kTypeTXT;
  // Covers both ends of a TXT string's length byte: an empty string must survive as an entry of
  // its own, and 255 bytes is the longest that one length byte can state.
  txt.txt = {"dnsaddr=/ip4/10.0.0.1/tcp/42000/p2p/12D3KooW", "", std::string(255, 'x')};
  dns::Record emptyTxt = txt;
  emptyTxt.txt.clear();
  dns::Record a;
  a.name = "ABC123.local.";  // case differs from the SRV target: still compressed, kept as written
  a.type = dns::kTypeA;
  a.address = bytes({10, 0, 0, 1});
  dns::Record aaaa = a;
  aaaa.type = dns::kTypeAAAA;
  aaaa.address = std::string(16, '\x01');
  dns::Record other;
  // After C++ unescaping the first label holds an escaped dot, an escaped backslash and the
  // decimal escape \032, a space. The dot must not split the label, and the parser has to write
  // the same escapes for the final comparison to hold.
  other.name = "weird\\.label\\\\x\\032.local.";
  other.type = 99;
  other.rclass = 3;
  other.data = bytes({1, 2, 3});
  m.answers.push_back(srv);
  m.answers.push_back(txt);
  m.additionals = {emptyTxt, a, aaaa, other};
  m.authorities = {ptr("x.", ".")};

  auto wire = dns::Encode(m);
  ASSERT_TRUE(wire) << wire.error().Text();
  auto back = dns::Parse(*wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->answers[0].target, "abc123.morrastavine.local.local.");
  EXPECT_EQ(back->additionals[1].name, "abc123.local.");  // pointer to the earlier spelling
  // The wire is already made, so changing the message here only adjusts what is expected. Both
  // address records were copied with the upper-case name, and both come back in the spelling of
  // the SRV target they point to.
  a.name = "abc123.local.";
  m.additionals[1].name = a.name;
  m.additionals[2].name = a.name;
  EXPECT_EQ(*back, m);
}

TEST(Dns, CompressionBytes) {
  dns::Message m;
  m.flags = 0;
  m.questions.push_back({"a.local.", dns::kTypePTR});
  m.answers.push_back(ptr("b.a.local.", "a.local."));
  auto wire = dns::Encode(m);
  ASSERT_TRUE(wire);
  // The question's name takes 9 bytes, 12 to 20, and its type and class end at 24. The answer can
  // therefore write just "b" and a pointer to 12, and its target shrinks to the two pointer bytes,
  // which is why the data length is 2.
  const std::string want = header(1, 1, 0, 0, 0) +
                           bytes({1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1}) +  // question at 12
                           bytes({1, 'b', 0xC0, 12}) +                                     // b + pointer
                           bytes({0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 12});             // target = pointer
  EXPECT_EQ(*wire, want);
}

TEST(Dns, ParsesForeignResponse) {
  // PTR answer and a TXT whose name points into the PTR's data, as responders
  // commonly compress them.
  std::string p = header(0, 2);
  p += bytes({4, '_', 'p', '2', 'p', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0});  // at 12
  p += bytes({0, 12, 0, 1, 0, 0, 0, 120, 0, 5});
  p += bytes({2, 'p', 'n', 0xC0, 12});  // "pn._p2p._udp.local." starting at 39
  // This name is only a pointer to 39, where "pn" is followed by another pointer to 12, so the
  // parser must follow two in a row. In the class bytes 0x80, 1 the top bit is the cache-flush
  // flag and the rest is class IN. The data length 6 is one length byte plus five characters.
  p += bytes({0xC0, 39, 0, 16, 0x80, 1, 0, 0, 0, 120, 0, 6, 5, 'a', '=', '/', 'x', 'y'});
  auto m = dns::Parse(p);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "_p2p._udp.local.");
  EXPECT_EQ(m->answers[0].target, "pn._p2p._udp.local.");
  EXPECT_EQ(m->answers[1].name, "pn._p2p._udp.local.");
  EXPECT_TRUE(m->answers[1].cacheFlush);
  EXPECT_EQ(m->answers[1].txt, std::vector<std::string>{"a=/xy"});
  EXPECT_TRUE(m->IsResponse());
}

TEST(Dns, RefusesMalformed) {
  // Completes the question after a bad name, so that the packet is not refused merely for ending
  // early.
  const std::string q = bytes({0, 12, 0, 1});  // PTR IN after a name
  struct Case {
    const char* name;
    std::string packet;
  };
  // Each packet should fail for the reason in its name. The forward pointer at 12 leads to a valid
  // root label at 14, so only its direction is wrong. The PTR record declares two data bytes while
  // its root name uses one, and the SRV record has four bytes where priority, weight and port
  // alone need six.
  const Case cases[] = {
      {"short header", bytes({0, 0, 0})},
      {"counts beyond the packet", header(200, 0) + bytes({0}) + q},
      {"name runs off the end", header(1, 0) + bytes({5, 'a', 'b'})},
      {"missing root label", header(1, 0) + bytes({1, 'a'})},
      {"pointer to itself", header(1, 0) + bytes({0xC0, 12}) + q},
      {"pointer forward", header(1, 0) + bytes({0xC0, 14, 0}) + q},
      {"pointer back into its own labels", header(1, 0) + bytes({1, 'a', 0xC0, 12}) + q},
      {"pointer cut in half", header(1, 0) + bytes({0xC0})},
      {"reserved label type", header(1, 0) + bytes({0x40, 1, 0}) + q},
      {"name over 255 bytes",
       [] {
         std::string p = header(1, 0);
         // Each label is legal at 60 bytes; five of them with their length bytes and the root make
         // 5 * 61 + 1 = 306, so only the total breaks the limit.
         for (int i = 0; i < 5; i++) p += static_cast<char>(60) + std::string(60, 'x');
         return p + bytes({0}) + bytes({0, 12, 0, 1});
       }()},
      {"record data past the end", header(0, 1) + bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 1, 'a'})},
      {"TXT string past its record", header(0, 1) + bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"A record of 3 bytes", header(0, 1) + bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"PTR data longer than its name", header(0, 1) + bytes({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0})},
      {"SRV too short", header(0, 1) + bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 4, 0, 1, 0, 2})},
      {"record header cut", header(0, 1) + bytes({0, 0, 1, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dns::Parse(c.packet));
  }
}

TEST(Dns, EncodeRefuses) {
  struct Case {
    const char* name;
    dns::Message m;
  };
  dns::Record longTxt;
  longTxt.name = "a.";
  longTxt.type = dns::kTypeTXT;
  longTxt.txt = {std::string(256, 'x')};
  dns::Record shortA;
  shortA.name = "a.";
  shortA.type = dns::kTypeA;
  shortA.address = "abc";
  std::string longName;
  for (int i = 0; i < 5; i++) longName += std::string(60, 'x') + ".";
  const Case cases[] = {
      {"label over 63 bytes", dns::Message{0, 0, {{std::string(64, 'x') + ".local.", 1}}, {}, {}, {}}},
      {"name over 255 bytes", dns::Message{0, 0, {{longName, 1}}, {}, {}, {}}},
      {"empty label", dns::Message{0, 0, {{"a..local.", 1}}, {}, {}, {}}},
      {"TXT string over 255 bytes", dns::Message{0, 0, {}, {longTxt}, {}, {}}},
      {"A record of 3 bytes", dns::Message{0, 0, {}, {shortA}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dns::Encode(c.m));
  }
}

TEST(Dns, NameEqual) {
  EXPECT_TRUE(dns::NameEqual("Morrastavine.Local.local.", "morrastavine.local.local"));
  EXPECT_FALSE(dns::NameEqual("morrastavine.local.", "morrastavine.local.local."));
  // The escaped dot belongs to the label, so the left name is the label "a." without a final root
  // dot. Dropping the last character blindly to ignore a trailing dot would confuse the two.
  EXPECT_FALSE(dns::NameEqual("a\\.", "a."));
}
