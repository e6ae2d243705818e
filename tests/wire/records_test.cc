/*
 * Pins down the text form of the wire records from four sides: the exact bytes written, the loose
 * spellings accepted on reading, the input refused, and the Base64 and JSON syntax beneath them. A
 * record goes through Encode to payload text, and EncodeMessage or EncodeMessageParts puts that
 * text in an envelope with its type. DecodeMessage takes the envelope apart again, while
 * DecodeEnvelope goes straight from frame to record. Most tests are tables whose loop names the
 * current row with SCOPED_TRACE, so a failure can be traced to its input. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "wire/records.h"

using namespace velkaris;
using namespace velkaris::wire;

namespace {
// The bytes a frame of these parts carries.
std::string joined(const MessageParts& p) { return p.head + std::string(p.files) + p.tail; }
}  // namespace

// Compares whole strings rather than parsed values, so key order, spacing, escaping and the choice
// between leaving a field out and writing it empty are all part of the contract.
TEST(Records, EncodeIsByteExact) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Empty fields differ by record: an index request drops an empty if_none_match, but a notify
  // writes its empty auth and etag. For block data, nullopt becomes null and an empty string
  // becomes "", so a reader can tell a missing block from an empty one. The binary row gives its
  // length because the literal starts with a NUL. Its bytes 00 ff 10 split into the six-bit groups
  // 0, 15, 60, 16, which Base64 writes as AP8Q.
  const Case cases[] = {
      {"hello without folders keeps an empty list", Encode(Hello{}), R"({"proofs":[]})"},
      {"hello with name", Encode(Hello{{"p1", "p2"}, "pc"}), R"({"proofs":["p1","p2"],"device_name":"pc"})"},
      {"index request without etags", Encode(IndexRequest{"f", "a", {}}), R"({"folder":"f","auth":"a"})"},
      {"index request with etags", Encode(IndexRequest{"f", "a", {"e1", "e2"}}),
       R"({"folder":"f","auth":"a","if_none_match":["e1","e2"]})"},
      {"index response status only", Encode(IndexResponse{"unknown", "", ""}), R"({"status":"unknown"})"},
      {"index response embeds files unchanged", Encode(IndexResponse{"ok", "E", R"([{"p":"a b"}])"}),
       R"({"status":"ok","etag":"E","files":[{"p":"a b"}]})"},
      {"notify keeps empty strings", Encode(IndexNotify{"f", "", ""}), R"({"folder":"f","auth":"","etag":""})"},
      {"block request", Encode(BlockRequest{"f", "a", "d/x.txt", 131072, -1, "ab"}),
       R"({"folder":"f","auth":"a","file_path":"d/x.txt","offset":131072,"size":-1,"hash":"ab"})"},
      {"strings in the canonical escaping", Encode(BlockRequest{"f", "a", "Tom & Jerry\b/<x>\xff", 0, 1, "h"}),
       R"({"folder":"f","auth":"a","file_path":"Tom \u0026 Jerry\b/\u003cx\u003e\ufffd","offset":0,"size":1,"hash":"h"})"},
      {"block response without data is null", Encode(BlockResponse{std::nullopt, "folder is paused"}),
       R"({"data":null,"error":"folder is paused"})"},
      {"block response with bytes", Encode(BlockResponse{std::string("\x00\xff\x10", 3), ""}),
       R"({"data":"AP8Q"})"},
      {"block response with empty bytes", Encode(BlockResponse{std::string(), ""}), R"({"data":""})"},
      {"file transfer request", Encode(FileTransferRequest{"f", "a", "x", {{0, 1, "h0"}, {1, 2, "h1"}}}),
       R"({"folder":"f","auth":"a","file_path":"x","blocks":[{"offset":0,"size":1,"hash":"h0"},{"offset":1,"size":2,"hash":"h1"}]})"},
      {"file transfer request without blocks", Encode(FileTransferRequest{"f", "a", "x", {}}),
       R"({"folder":"f","auth":"a","file_path":"x","blocks":[]})"},
      {"envelope", EncodeMessage(kTypeHello, R"({"proofs":[]})"), R"({"type":"hello","payload":{"proofs":[]}})"},
      {"index answer written in parts",
       joined(EncodeMessageParts(kTypeIndexResponse, IndexResponse{"ok", "E", R"([{"p":"<"}])"})),
       EncodeMessage(kTypeIndexResponse, Encode(IndexResponse{"ok", "E", R"([{"p":"<"}])"}))},
      {"index answer with shared files",
       joined(EncodeMessageParts(kTypeIndexResponse,
                                 [] {
                                   // Files is filled with text that must not appear in the frame:
                                   // when SharedFiles is set, its list is the one written.
                                   IndexResponse r{"ok", "E", "ignored"};
                                   r.SharedFiles = std::make_shared<const std::string>(R"([{"p":"a"}])");
                                   return r;
                                 }())),
       R"({"type":"index_response","payload":{"status":"ok","etag":"E","files":[{"p":"a"}]}})"},
      {"index answer without files in parts",
       joined(EncodeMessageParts(kTypeIndexResponse, IndexResponse{"not_modified", "E", ""})),
       R"({"type":"index_response","payload":{"status":"not_modified","etag":"E"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one wrong row does not hide the rows after it.
    EXPECT_EQ(c.got, c.want);
  }
}

// Each target starts as a default record, so a field lost on either side shows up as an inequality
// unless its value was the default anyway.
TEST(Records, RoundTrip) {
  Hello h{{"p1"}, "name <&>"};
  IndexRequest ir{"f", "a", {"e"}};
  IndexResponse resp{"ok", "E", R"([{"path":"a","blocks":[1,2]}])"};
  IndexNotify n{"f", "a", "e"};
  BlockRequest br{"f", "a", "ğ/x", 5, 7, "h"};
  // The byte 0xfe never occurs in valid UTF-8, so this data survives only because it travels as
  // Base64. 300 bytes make 400 characters with no padding.
  BlockResponse bresp{std::string(300, '\xfe'), ""};
  FileTransferRequest ft{"f", "a", "p", {{0, 10, "h"}, {10, 5, "i"}}};
  Hello h2;
  IndexRequest ir2;
  IndexResponse resp2;
  IndexNotify n2;
  BlockRequest br2;
  BlockResponse bresp2;
  FileTransferRequest ft2;
  ASSERT_TRUE(Decode(Encode(h), h2));
  ASSERT_TRUE(Decode(Encode(ir), ir2));
  ASSERT_TRUE(Decode(Encode(resp), resp2));
  ASSERT_TRUE(Decode(Encode(n), n2));
  ASSERT_TRUE(Decode(Encode(br), br2));
  ASSERT_TRUE(Decode(Encode(bresp), bresp2));
  ASSERT_TRUE(Decode(Encode(ft), ft2));
  EXPECT_EQ(h2, h);
  EXPECT_EQ(ir2, ir);
  EXPECT_EQ(resp2, resp);
  EXPECT_EQ(n2, n);
  EXPECT_EQ(br2, br);
  EXPECT_EQ(bresp2, bresp);
  EXPECT_EQ(ft2, ft);
}

// Keys match whatever their case, unknown keys are skipped with their nested values, and absent
// keys leave the field as it was.
TEST(Records, LenientDecoding) {
  BlockRequest br;
  ASSERT_TRUE(Decode(R"({"Folder":"f","AUTH":"a","File_Path":"x","extra":{"deep":[1,{}]},"Offset":3})", br));
  // Size and hash were not in the text, hence 0 and "". The extra parentheses keep the
  // preprocessor from splitting the braced list into several macro arguments.
  EXPECT_EQ(br, (BlockRequest{"f", "a", "x", 3, 0, ""}));

  IndexResponse resp;
  // The brace inside the string "}" must not be counted as structure, or the list would be cut
  // short. Spaces inside the list stay and those around it go.
  ASSERT_TRUE(Decode(R"( { "Status" : "ok" , "FILES" : [ 1 , {"a" : "}"} ] , "x" : null } )", resp));
  EXPECT_EQ(resp.Status, "ok");
  EXPECT_EQ(resp.Files, R"([ 1 , {"a" : "}"} ])");  // kept as it came
  EXPECT_EQ(resp.ETag, "");

  IndexResponse dup;
  // Keys that differ only in case count as duplicates. A null list leaves Files empty instead of
  // storing the text null.
  ASSERT_TRUE(Decode(R"({"status":"ok","STATUS":"pending","files":null})", dup));
  EXPECT_EQ(dup.Status, "pending");  // the last of duplicate keys wins
  EXPECT_EQ(dup.Files, "");

  // The record is filled beforehand to show that null succeeds without resetting it. A caller that
  // reuses a record would therefore still see the old values.
  Hello h{{"keep"}, "keep"};
  ASSERT_TRUE(Decode("null", h));  // null payload decodes to nothing
  EXPECT_EQ(h.Proofs, std::vector<std::string>{"keep"});

  BlockResponse escaped;
  ASSERT_TRUE(Decode(R"({"\u0064ata":"QQ==","error":null})", escaped));
  EXPECT_EQ(escaped.Data, std::optional<std::string>("A"));

  FileTransferRequest ft;
  ASSERT_TRUE(Decode(R"({"blocks":[{"Offset":1,"SIZE":2,"Hash":"h"},null]})", ft));
  // Fatal, because the next checks index into the vector. The null entry still takes a place in
  // it, as a default block.
  ASSERT_EQ(ft.Blocks.size(), 2u);
  EXPECT_EQ(ft.Blocks[0], (FileTransferBlock{1, 2, "h"}));
  EXPECT_EQ(ft.Blocks[1], FileTransferBlock{});
}

TEST(Records, DecodingRefuses) {
  struct Case {
    const char* name;
    std::string payload;
    std::function<base::Status(std::string_view)> decode;
  };
  // Each lambda fixes the record type, so one table can hold payloads for different records. The
  // record is dropped, so nothing is asserted about its contents after a failed decode.
  auto hello = [](std::string_view p) { Hello r; return Decode(p, r); };
  auto index = [](std::string_view p) { IndexResponse r; return Decode(p, r); };
  auto block = [](std::string_view p) { BlockRequest r; return Decode(p, r); };
  auto bresp = [](std::string_view p) { BlockResponse r; return Decode(p, r); };
  auto ft = [](std::string_view p) { FileTransferRequest r; return Decode(p, r); };
  // The row with a comma after status shows that decoding must go on to the end of the object even
  // once it has what it wants. "QQ" is refused although "QQ==" decodes, so padding is required.
  const Case cases[] = {
      {"empty payload", "", hello},
      {"whitespace only", "  ", index},
      {"not an object", "[1]", hello},
      {"index response not an object", R"("ok")", index},
      {"syntax error", R"({"proofs":[)", hello},
      {"syntax error after the last wanted key", R"({"status":"ok",)", index},
      {"string where a number belongs", R"({"offset":"1"})", block},
      {"fraction where an integer belongs", R"({"size":1.5})", block},
      {"number where a string belongs", R"({"status":7})", index},
      {"etag that is a boolean", R"({"etag":true})", index},
      {"error that is a list", R"({"error":[]})", bresp},
      {"list of numbers for proofs", R"({"proofs":[1]})", hello},
      {"bad base64", R"({"data":"A$=="})", bresp},
      {"base64 without padding", R"({"data":"QQ"})", bresp},
      {"data that is a number", R"({"data":12})", bresp},
      {"blocks that are an object", R"({"blocks":{}})", ft},
      {"block entry that is a string", R"({"blocks":["x"]})", ft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.decode(c.payload));
  }
}

TEST(Records, Envelope) {
  auto m = DecodeMessage(R"({"Type":"index_response","PAYLOAD":{"status":"ok"},"other":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "index_response");
  EXPECT_EQ(m->Payload, R"({"status":"ok"})");

  // the type is carried, not checked: a hello answer reads as whatever was asked
  IndexResponse r;
  ASSERT_TRUE(DecodeEnvelope(R"({"type":"hello","payload":{"status":"pending"}})", r));
  EXPECT_EQ(r.Status, "pending");

  struct Case {
    const char* name;
    std::string text;
  };
  // The payloads present here are empty objects, which would suit a Hello, so the refusal comes
  // from the envelope. A null envelope fails, unlike the null payload that Decode accepts.
  const Case refused[] = {
      {"empty frame", ""},
      {"no payload", R"({"type":"hello"})"},
      {"envelope is a list", R"([{"type":"hello","payload":{}}])"},
      {"type is a number", R"({"type":1,"payload":{}})"},
      {"trailing garbage", R"({"type":"hello","payload":{}} x)"},
      {"null envelope", "null"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Hello h;
    EXPECT_FALSE(DecodeEnvelope(c.text, h));
  }
}

// An index answer's list is cut out of the frame in place: the same record as
// a decoding that copies it, whatever surrounds the list.
TEST(Records, IndexAnswerDecodedInPlace) {
  // The list stands last, first, as null, absent, and in a payload that precedes the type. The
  // first row has an escaped quote and a bracket inside a name, where a plain search for the
  // closing bracket would stop too early.
  const std::string cases[] = {
      R"({"type":"index_response","payload":{"status":"ok","etag":"E","files":[{"name":"a\"]"}]}})",
      R"({"type":"index_response","payload":{"files":[],"status":"ok"}})",
      R"({"type":"index_response","payload":{"status":"not_modified","etag":"E","files":null}})",
      R"({"type":"index_response","payload":{"status":"pending"}})",
      R"({"payload":{"files":[1,2],"etag":"E"},"type":"index_response"})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    IndexResponse copied, inPlace;
    ASSERT_TRUE(DecodeEnvelope(std::string_view(text), copied));
    // The argument type separates the two calls: a view above, a temporary string here. The
    // temporary is a copy, so text stays intact for the trace.
    ASSERT_TRUE(DecodeEnvelope(std::string(text), inPlace));
    EXPECT_EQ(inPlace, copied);
  }
  IndexResponse r;
  // The list is opened but met by a brace instead of its closing bracket, so there is no complete
  // list to cut out.
  EXPECT_FALSE(DecodeEnvelope(std::string(R"({"type":"x","payload":{"files":[})"), r));
}

TEST(Records, Base64) {
  struct Case {
    std::string raw, text;
  };
  // The lengths cover each remainder modulo 3, giving two, one or no padding signs. The bytes fb
  // ff bf split into 62, 63, 62, 63, the two values where the standard alphabet uses + and /.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string("\xfb\xff\xbf", 3), "+/+/"},
                        // longer than the short-string buffer, shorter than its doubled growth
                        {"hello, foreign peer\n", "aGVsbG8sIGZvcmVpZ24gcGVlcgo="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    auto d = Base64Decode(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.raw);
  }
  // Line breaks are skipped both between groups and at the end.
  auto wrapped = Base64Decode("Zm9v\r\nYg==\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "foob");
  // These cover missing or short padding, a single character that holds only six bits, data after
  // padding, padding at the start, and the minus sign of the URL-safe alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v-A==", "Zm=v", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

// The envelope's syntax check runs on every frame; it must agree with JSON.
TEST(Records, EnvelopeSyntax) {
  // Puts the value in as raw text, so "01" gives {"type":"x","payload":{"v":01}}. The rest of the
  // frame is valid, which leaves the value alone to decide the result.
  auto wrap = [](const std::string& v) { return R"({"type":"x","payload":{"v":)" + v + "}}"; };
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"numbers", R"([0,-1,1.5,2e10,-3.25E-2,1e+2])", true},
      {"literals", "[true,false,null]", true},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true},
      {"empty containers", R"([{},[],""])", true},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true},
      {"leading zero", "01", false},
      {"bare minus", "-", false},
      {"dot without digits", "1.", false},
      {"exponent without digits", "1e", false},
      {"plus sign", "+1", false},
      {"unknown escape", R"("\x")", false},
      {"short unicode escape", R"("\u12")", false},
      {"raw control character", "\"a\x01\"", false},
      {"raw newline", "\"a\nb\"", false},
      {"invalid UTF-8", "\"\xff\"", false},
      {"unterminated string", "\"abc", false},
      {"trailing comma in list", "[1,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"key that is not a string", "{1:2}", false},
      {"unclosed list", "[1", false},
      {"mismatched close", "[1}", false},
      {"truncated literal", "tru", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ does not convert its arguments to bool as EXPECT_TRUE does, hence the cast.
    EXPECT_EQ(static_cast<bool>(DecodeMessage(wrap(c.value))), c.ok);
  }
  EXPECT_FALSE(DecodeMessage(R"({"type":"x","payload":{}}{})"));  // two documents

  BlockResponse escaped;
  ASSERT_TRUE(Decode(R"({"data":"QQ\u003d\u003d"})", escaped));
  EXPECT_EQ(escaped.Data, std::optional<std::string>("A"));
}
