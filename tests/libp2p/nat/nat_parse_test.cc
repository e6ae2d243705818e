// What a router sends is parsed here: HTTP answers, URLs, device descriptions.
#include <gtest/gtest.h>

#include <string>

#include "libp2p/nat/gateway.h"
#include "libp2p/nat/http.h"

namespace velkaris::libp2p::nat {
namespace {

// Feeds fixed router answers, URLs and device descriptions to the parsers and checks that
// malformed or oversized input is refused while usable input yields exact values. The tests are
// tables of cases run by one loop, with SCOPED_TRACE naming the failing row. No socket is opened:
// an answer that arrives in pieces is imitated by a cut-off string plus an end-of-stream flag. The
// description test first parses the URL the document is supposed to come from, because control
// URLs are resolved and judged against it.
TEST(NatHttp, ParsesAndCapsAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    bool eof;
    // The parser has three outcomes: an error, a success holding an empty optional (more bytes are
    // needed) and a success holding an answer. `status` and `body` are compared for Done alone, so
    // other rows leave them at their defaults.
    enum { NeedMore, Done, Error } want;
    int status = 0;
    std::string body;
  };
  // Longer than the 128-byte cap passed to the parser below, so a body without a declared length
  // must fail even before the peer closes.
  const std::string big(200, 'x');
  // Several rows repeat the same bytes with the other `eof` value: 5 of 9 promised bytes mean
  // "wait" while the stream is open and an error once it has ended. Chunk sizes are hexadecimal,
  // so 64 means 100 bytes; two such chunks fit the cap singly but reach 200 together. The length
  // 4294967296 is 2^32, which would wrap to 0 in a 32-bit counter.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Case::Done, 200, "hello"},
      {"content length, extra bytes ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, Case::Done,
       200, "he"},
      {"content length not yet there", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, Case::NeedMore},
      {"content length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, Case::Error},
      {"bare line ends", "HTTP/1.0 500 Internal\nContent-Length: 3\n\nabc", false, Case::Done, 500, "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       Case::Done, 200, "abcde"},
      {"chunked, trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: 1\r\n\r\n", false,
       Case::Done, 200, "a"},
      {"chunked, half a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", false, Case::NeedMore},
      {"chunked, ends inside", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true, Case::Error},
      {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false, Case::Error},
      {"chunked, size past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", false,
       Case::Error},
      {"chunked, chunks adding past the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'a') + "\r\n64\r\n" +
           std::string(100, 'a') + "\r\n",
       false, Case::Error},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", true, Case::Done, 200, "abc"},
      {"until close, waiting", "HTTP/1.1 200 OK\r\n\r\nabc", false, Case::NeedMore},
      {"until close, past the cap", "HTTP/1.1 200 OK\r\n\r\n" + big, false, Case::Error},
      {"content length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", false, Case::Error},
      {"content length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, Case::Error},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       Case::Error},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHttpHeader, 'a'), false, Case::Error},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Case::Error},
      {"garbage status", "HTTP/1.1 2x0 OK\r\n\r\n", false, Case::Error},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, Case::Error},
      {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, Case::Error},
      {"ends in the header", "HTTP/1.1 200 OK\r\nContent-", true, Case::Error},
      {"nothing at all", "", true, Case::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseHttpResponse(c.raw, c.eof, 128);
    switch (c.want) {
      case Case::Error:
        EXPECT_FALSE(r.has_value());
        break;
      case Case::NeedMore:
        // Stops the test on a failed result, since the next line looks inside it.
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_FALSE(r->has_value());
        break;
      case Case::Done:
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->status, c.status);
        EXPECT_EQ((*r)->body, c.body);
        break;
    }
  }
}

TEST(NatHttp, ParsesRouterUrls) {
  struct Case {
    const char* text;
    bool ok;
    std::string host;
    std::string path;
  };
  // A missing port is reported as 80 and a missing path as "/". The refused rows include 65536,
  // one past the largest port, and an octet with a leading zero, which some address parsers read
  // as octal. A CR LF in a path is refused because it ends a line in an HTTP request.
  const Case cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", true, "10.0.0.1:5000", "/rootDesc.xml"},
      {"HTTP://192.168.1.1/", true, "192.168.1.1:80", "/"},
      {"http://192.168.1.1", true, "192.168.1.1:80", "/"},
      {"http://192.168.1.1:0/", false},
      {"http://192.168.1.1:65536/", false},
      {"http://192.168.01.1/", false},
      {"http://256.1.1.1/", false},
      {"http://router.local/", false},
      {"http://[fe80::1]/", false},
      {"https://10.0.0.1/", false},
      {"http://10.0.0.1/a b", false},
      {"http://10.0.0.1/a\r\nX: injected", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseHttpUrl(c.text);
    // Must be fatal: a URL refused against expectation has no host or path to compare. Rows that
    // expect refusal leave the loop body just after.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->HostPort(), c.host);
    EXPECT_EQ(u->path, c.path);
  }
}

// Puts the WAN service two device levels below the root device, so a parser has to descend through
// nested device lists to find it. Both arguments are pasted in unescaped; an empty `base` leaves
// the element out altogether.
std::string Description(const std::string& base, const std::string& control) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceList><device><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>" +
         control + "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

TEST(NatUpnp, TakesControlUrlsOnTheDevicesOwnHost) {
  // Stands for the address the description was fetched from. Its host decides which control URLs
  // are acceptable, and its port 5000 completes relative ones.
  auto desc = *ParseHttpUrl("http://10.0.0.1:5000/rootDesc.xml");
  struct Case {
    const char* name;
    std::string xml;
    std::string want;  // "" when refused
  };
  // The port may differ from the description's, as with 6000 and 7000, but the host may not,
  // whether it is named by the control URL or by URLBase. The garbage row passes its length of 14
  // because the text holds a zero byte that would otherwise end the string after 11.
  const Case cases[] = {
      {"relative path", Description("", "/ctl/IPConn"), "http://10.0.0.1:5000/ctl/IPConn"},
      {"path without slash", Description("", "ctl/IPConn"), "http://10.0.0.1:5000/ctl/IPConn"},
      {"absolute, same host", Description("", "http://10.0.0.1:6000/c"), "http://10.0.0.1:6000/c"},
      {"URLBase on the same host", Description("<URLBase>http://10.0.0.1:7000</URLBase>", "/c"),
       "http://10.0.0.1:7000/c"},
      {"absolute, another host", Description("", "http://198.51.100.7/c"), ""},
      {"URLBase on another host", Description("<URLBase>http://198.51.100.7:80</URLBase>", "/c"), ""},
      {"no WAN service", "<root><device><serviceList><service><serviceType>urn:x</serviceType>"
                         "<controlURL>/c</controlURL></service></serviceList></device></root>",
       ""},
      {"service type breaking our header",
       "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
       "X-Injected: 1</serviceType><controlURL>/c</controlURL></service></serviceList></device></root>",
       ""},
      {"garbage", std::string("\x01\xff<<<>>>&&&\0<a", 14), ""},
      {"unclosed tags", "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ServicesFromDescription(c.xml, desc);
    // A refused description is expected to be an error as a whole, not a success with an empty
    // list.
    if (c.want.empty()) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ASSERT_EQ(s->size(), 1u);
    EXPECT_EQ((*s)[0].control.ToString(), c.want);
    // The service type has to come back unchanged, and the row with a line break inside it shows
    // that such a type is rejected rather than trimmed.
    EXPECT_EQ((*s)[0].serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
  }
  EXPECT_FALSE(ServicesFromDescription(std::string(kMaxDescription + 1, ' '), desc).has_value());
}

}  // namespace
}  // namespace velkaris::libp2p::nat
