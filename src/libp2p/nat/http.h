// A small HTTP/1.1 client for talking to a home router: the device description
// and the SOAP control calls of a UPnP gateway. Everything a router sends is
// capped (header size, body size, time), so a broken or hostile device on the
// local network costs a bounded amount of memory and waiting, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velkaris::libp2p::nat {

inline constexpr size_t kMaxHttpHeader = 8 * 1024;

// "http://a.b.c.d[:port][/path]": only IPv4 literals, as routers announce them.
struct HttpUrl {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 80;
  std::string path = "/";
  std::string HostPort() const;
  std::string ToString() const;
};
base::Result<HttpUrl> ParseHttpUrl(std::string_view text);

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Parses a whole response from what arrived so far. Returns nothing while more
// bytes are needed (`eof` false), the response once complete, an error for a
// malformed answer, a body over `maxBody` or a header section over kMaxHttpHeader.
// Bodies: Content-Length, chunked, or up to the end of the connection.
base::Result<std::optional<HttpResponse>> ParseHttpResponse(std::string_view raw, bool eof,
                                                            size_t maxBody);

struct HttpResult {
  HttpResponse response;
  uint32_t localIp = 0;  // our address on the connection, host byte order
};

// Sends `request` (a whole request, "Connection: close") to the URL's host and
// reads the answer, within `timeout` and while `ctx` runs.
base::Result<HttpResult> HttpExchange(const base::Context& ctx, const HttpUrl& url,
                                      std::string_view request, size_t maxBody,
                                      std::chrono::milliseconds timeout);

std::string Ip4Text(uint32_t ip);
std::optional<uint32_t> ParseIp4(std::string_view text);

}  // namespace velkaris::libp2p::nat
