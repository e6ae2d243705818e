/*
 * Fetches one answer from a router over a plain TCP connection, with pure parsing kept apart from
 * socket work. HttpExchange connects, sends the caller's finished request, then appends each
 * received piece to one buffer and hands the whole buffer to ParseHttpResponse. That parser keeps
 * no state between calls: it starts again at the first byte and reports a response, an error, or
 * that more bytes are needed. Every wait on the socket goes through one poll loop that also
 * watches the deadline and the context. The URL and address parsers accept only strict dotted IPv4
 * literals, so no name lookup ever happens here.
 */
#include "libp2p/nat/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace velkaris::libp2p::nat {

namespace {

// Compares ASCII text without regard to case. The cast to unsigned char matters because
// std::tolower is undefined for negative values, which a plain char above 0x7f can yield.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Also drops a trailing carriage return, and returns a view into the caller's text, so that text
// must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, no sign, no overflow past `limit`.
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t limit) {
  // Nineteen digits stay below 10^19, which fits in 64 bits, so the multiplication below cannot
  // wrap before the limit is checked. Leading zeros count towards the nineteen.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return std::nullopt;
  }
  return v;
}

// One line ending at `\n` starting at `pos`; nothing while incomplete.
std::optional<std::string_view> LineAt(std::string_view raw, size_t pos, size_t* next) {
  // Accepts a bare line feed as well as CRLF. `next` is written only on success, so callers must
  // not read it after an empty result; an empty line is a present but empty view.
  size_t nl = raw.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = raw.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *next = nl + 1;
  return line;
}

// A scoped file descriptor.
struct Fd {
  // Owns the descriptor and closes it on every return path; a negative value means none. Copying
  // is deleted because two owners would close the same number twice.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::string Ip4Text(uint32_t ip) {
  return base::Sprintf("%u.%u.%u.%u", (ip >> 24) & 255, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

std::optional<uint32_t> ParseIp4(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  while (parts < 4) {
    size_t dot = text.find('.');
    // The fourth part takes all the remaining text, so "1.2.3.4.5" fails: its last part is "4.5",
    // and the dot is not a digit.
    std::string_view part = parts == 3 ? text : text.substr(0, dot);
    if (parts < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;  // no octal look-alikes
    auto v = ParseDecimal(part, 255);
    if (!v) return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(*v);
    ++parts;
    if (parts < 4) text.remove_prefix(dot + 1);
  }
  return out;
}

std::string HttpUrl::HostPort() const { return Ip4Text(ip) + ":" + std::to_string(port); }
std::string HttpUrl::ToString() const { return "http://" + HostPort() + path; }

base::Result<HttpUrl> ParseHttpUrl(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() > 1024) return base::Fail("url too long");
  // The size test comes first so that the prefix taken for the comparison is a full seven
  // characters.
  if (text.size() < kScheme.size() || !IEquals(text.substr(0, kScheme.size()), kScheme))
    return base::Fail("not an http url");
  text.remove_prefix(kScheme.size());
  size_t slash = text.find('/');
  std::string_view hostport = text.substr(0, slash);
  HttpUrl url;
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  // The path is placed unescaped in a request line by the mapper, so a space or line break in it
  // would change the request's structure. Bytes above 0x7f pass.
  for (char c : url.path)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return base::Fail("bad character in url path");
  size_t colon = hostport.find(':');
  auto ip = ParseIp4(hostport.substr(0, colon));
  if (!ip) return base::Fail("url host is not an IPv4 address");
  url.ip = *ip;
  if (colon != std::string_view::npos) {
    auto port = ParseDecimal(hostport.substr(colon + 1), 65535);
    if (!port || *port == 0) return base::Fail("bad url port");
    url.port = static_cast<uint16_t>(*port);
  }
  return url;
}

base::Result<std::optional<HttpResponse>> ParseHttpResponse(std::string_view raw, bool eof,
                                                            size_t maxBody) {
  // The header section: status line, fields, an empty line.
  size_t headerEnd = std::string_view::npos;
  // Finds the offset just past the empty line that ends the header. An empty line at offset 0 does
  // not count as that end; it is later refused as a bad status line.
  for (size_t pos = 0;;) {
    size_t next;
    auto line = LineAt(raw, pos, &next);
    if (!line) break;
    if (line->empty() && pos > 0) {
      headerEnd = next;
      break;
    }
    pos = next;
  }
  if (headerEnd == std::string_view::npos) {
    if (raw.size() > kMaxHttpHeader) return base::Fail("answer header too large");
    if (eof) return base::Fail("answer ended inside its header");
    return std::optional<HttpResponse>();
  }
  if (headerEnd > kMaxHttpHeader) return base::Fail("answer header too large");

  HttpResponse resp;
  size_t pos = 0, next = 0;
  // The dereference holds because the scan above has already found complete lines up to headerEnd;
  // the same goes for the field loop below.
  std::string_view status = *LineAt(raw, pos, &next);
  pos = next;
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' '))
    return base::Fail("bad status line");
  // In "HTTP/1.1 200 OK" the space is at index 8, the code at 9 to 11 and the next space at 12. A
  // status without a reason, exactly twelve characters long, is accepted too.
  auto code = ParseDecimal(status.substr(9, 3), 999);
  if (!code || *code < 100) return base::Fail("bad status line");
  resp.status = static_cast<int>(*code);

  std::optional<uint64_t> contentLength;
  bool chunked = false;
  while (pos < headerEnd) {
    std::string_view line = *LineAt(raw, pos, &next);
    pos = next;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail("bad header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      auto n = ParseDecimal(value, UINT64_MAX / 16);
      if (!n) return base::Fail("bad content length");
      // A repeated length is tolerated only when the values agree; otherwise the end of the body
      // would be ambiguous.
      if (contentLength && *contentLength != *n) return base::Fail("conflicting content lengths");
      contentLength = n;
    } else if (IEquals(name, "Transfer-Encoding")) {
      // Only the coding after the last comma decides the framing, since that is the outermost one
      // applied to the body.
      std::string_view last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
      if (IEquals(Trim(last), "chunked")) {
        chunked = true;
      } else if (!IEquals(value, "identity")) {
        return base::Fail("unsupported transfer encoding");
      }
    }
  }

  std::string_view rest = raw.substr(headerEnd);
  // Tested before the content length, so chunked framing wins when both fields are present.
  if (chunked) {
    // size [;ext] CRLF data CRLF ... 0 CRLF [trailers] CRLF
    size_t p = 0;
    for (;;) {
      size_t after;
      auto sizeLine = LineAt(rest, p, &after);
      if (!sizeLine) {
        // Without a line feed the size line is still arriving; the 1024 byte limit keeps a sender
        // from stretching it forever.
        if (rest.size() - p > 1024) return base::Fail("bad chunk size line");
        break;
      }
      std::string_view hex = Trim(sizeLine->substr(0, sizeLine->find(';')));
      // Eight hex digits keep the size below 2^32, so the sums with it below cannot overflow 64
      // bits. An extension is cut off first: "1a;x=1" gives 26.
      if (hex.empty() || hex.size() > 8) return base::Fail("bad chunk size");
      uint64_t n = 0;
      for (char c : hex) {
        int d = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
        if (d < 0) return base::Fail("bad chunk size");
        n = n * 16 + static_cast<uint64_t>(d);
      }
      // The zero chunk ends the data, but the response counts as complete only after the empty
      // line that closes the trailers. Trailer fields are read past and dropped.
      if (n == 0) {
        // trailers up to an empty line
        size_t q = after;
        for (;;) {
          size_t qn;
          auto t = LineAt(rest, q, &qn);
          if (!t) {
            if (rest.size() - after > kMaxHttpHeader) return base::Fail("answer trailer too large");
            if (eof) return base::Fail("answer ended inside its trailer");
            return std::optional<HttpResponse>();
          }
          if (t->empty()) return std::optional<HttpResponse>(std::move(resp));
          q = qn;
          if (q - after > kMaxHttpHeader) return base::Fail("answer trailer too large");
        }
      }
      // Checked from the announced size, before the chunk's data has arrived, so an oversized
      // chunk fails at once.
      if (resp.body.size() + n > maxBody) return base::Fail("answer body too large");
      // Waits for the data plus two bytes, so the line end can be inspected below without running
      // past the buffer.
      if (rest.size() - after < n + 2) {
        if (eof) return base::Fail("answer ended inside a chunk");
        return std::optional<HttpResponse>();
      }
      resp.body.append(rest.substr(after, n));
      std::string_view tail = rest.substr(after + n);
      if (tail.substr(0, 2) == "\r\n") {
        p = after + n + 2;
      } else if (tail[0] == '\n') {
        p = after + n + 1;
      } else {
        return base::Fail("chunk without its line end");
      }
    }
    // Reached when the next size line is incomplete. At the end of the connection that is an
    // error, because the zero chunk never came.
    if (eof) return base::Fail("answer ended inside a chunk");
    return std::optional<HttpResponse>();
  }
  if (contentLength) {
    if (*contentLength > maxBody) return base::Fail("answer body too large");
    if (rest.size() < *contentLength) {
      if (eof) return base::Fail("answer ended before its content length");
      return std::optional<HttpResponse>();
    }
    // Bytes beyond the announced length are ignored, and the response is complete without waiting
    // for the router to close.
    resp.body.assign(rest.substr(0, *contentLength));
    return std::optional<HttpResponse>(std::move(resp));
  }
  // With no framing the body runs until the connection closes, so only `eof` can complete it; the
  // cap is applied while it grows.
  if (rest.size() > maxBody) return base::Fail("answer body too large");
  if (!eof) return std::optional<HttpResponse>();
  resp.body.assign(rest);
  return std::optional<HttpResponse>(std::move(resp));
}

base::Result<HttpResult> HttpExchange(const base::Context& ctx, const HttpUrl& url,
                                      std::string_view request, size_t maxBody,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = base::Clock::now() + timeout;
  // The context's callback writes to this eventfd, which wakes a poll that would otherwise sleep
  // on. It is declared before `onDone`, so it is destroyed after it.
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.fd < 0) return base::Fail(base::Error::FromSystem(std::error_code(errno, std::system_category())));
  auto onDone = ctx.OnDone([fd = wake.fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return base::Fail(base::Error::FromSystem(std::error_code(errno, std::system_category())).Wrap("socket"));

  // Waits for `events` on the socket; an error once the time is up or the context ends.
  auto waitFor = [&](short events) -> base::Status {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) return base::Fail("no answer in time", base::Kind::DeadlineExceeded);
      pollfd fds[2] = {{sock.fd, events, 0}, {wake.fd, POLLIN, 0}};
      // Polls for at most a second at a time, then looks again at the deadline and the context.
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::FromSystem(std::error_code(errno, std::system_category())));
      // Comes before the socket check so that an ended context wins even when the socket is ready
      // too. Any event counts as ready, errors included; the next socket call then reports the
      // cause.
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (n > 0 && fds[0].revents) return base::Ok();
    }
  };

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(url.port);
  sa.sin_addr.s_addr = htonl(url.ip);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS)
      return base::Fail(base::Error::FromSystem(std::error_code(errno, std::system_category())).Wrap("connect"));
    // A non-blocking connect finishes in the background. Writability only says that it ended, so
    // SO_ERROR has to tell success from failure.
    if (auto s = waitFor(POLLOUT); !s) return base::Fail(s.error().Wrap("connect"));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Error::FromSystem(std::error_code(err, std::system_category())).Wrap("connect"));
  }
  HttpResult out;
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  // The kernel picked this address for the route to the router, which makes it the one a port
  // mapping should lead to. It stays 0 if the call fails.
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) out.localIp = ntohl(local.sin_addr.s_addr);

  for (size_t sent = 0; sent < request.size();) {
    // May take only part of the request, hence the offset. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto s = waitFor(POLLOUT); !s) return base::Fail(s.error().Wrap("send"));
      continue;
    }
    return base::Fail(base::Error::FromSystem(std::error_code(errno, std::system_category())).Wrap("send"));
  }

  // What a chunked body may add to its payload is bounded too.
  const size_t rawCap = kMaxHttpHeader + maxBody + maxBody / 2 + 4096;
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto s = waitFor(POLLIN); !s) return base::Fail(s.error().Wrap("read answer"));
      continue;
    }
    if (n < 0) return base::Fail(base::Error::FromSystem(std::error_code(errno, std::system_category())).Wrap("read answer"));
    raw.append(buf, static_cast<size_t>(n));
    // A read of 0 bytes is the end of the connection. With `eof` set the parser returns either a
    // response or an error, so the loop cannot go on after it.
    auto parsed = ParseHttpResponse(raw, n == 0, maxBody);
    if (!parsed) return base::Fail(parsed.error().Wrap("read answer"));
    if (*parsed) {
      out.response = std::move(**parsed);
      return out;
    }
    if (raw.size() > rawCap) return base::Fail(base::Error::New("answer too large").Wrap("read answer"));
  }
}

}  // namespace velkaris::libp2p::nat
