// NAT-PMP through libnatpmp. Its answers are fixed-size datagrams that only the
// gateway may send (the library checks the source), so nothing here can grow;
// the waits are ours, so a stop ends them at once.
#include <arpa/inet.h>
#define ENABLE_STRNATPMPERR 1  // declares strnatpmperr
#include <natpmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/log.h"
#include "libp2p/nat/gateway.h"

namespace velkaris::libp2p::nat {

namespace {

std::string PmpError(int r) {
  const char* s = strnatpmperr(r);
  return base::Sprintf("%s (%d)", s ? s : "error", r);
}

// Owns the library's client state and the wake-up used for stops.
class PmpClient {
 public:
  explicit PmpClient(uint32_t gw) : gateway(gw) {}
  ~PmpClient() {
    if (open) closenatpmp(&n);
  }

  base::Status Init() {
    int r = initnatpmp(&n, 1, htonl(gateway));
    if (r < 0) return base::Fail(PmpError(r));
    open = true;
    return base::Ok();
  }

  // Waits until `wait` for an answer of `type`: true with `resp` filled, false
  // when still silent. libnatpmp takes any answer as the one to its pending
  // request, so an answer of another type (late, or a gateway's second answer
  // to a retransmission) ends our request inside the library: `resend` issues
  // it again, where there is one.
  base::Result<bool> Wait(const base::Context& ctx, uint16_t type, natpmpresp_t* resp,
                          std::chrono::milliseconds wait, const std::function<int()>* resend = nullptr) {
    const auto until = base::Clock::now() + wait;
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return base::Fail("eventfd failed");
    auto onDone = ctx.OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{wake};
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      int r = readnatpmpresponseorretry(&n, resp);
      if (r == 0) {
        if (resp->type == type) return true;
        if (!resend) continue;
        if (base::Clock::now() >= until) return false;
        if (int again = (*resend)(); again < 0) return base::Fail(PmpError(again));
        continue;
      }
      if (r != NATPMP_TRYAGAIN) return base::Fail(PmpError(r));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
      if (left.count() <= 0) return false;
      timeval tv{};
      int64_t step = left.count();
      if (getnatpmprequesttimeout(&n, &tv) == 0)
        step = std::min<int64_t>(step, tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
      pollfd fds[2] = {{n.s, POLLIN, 0}, {wake, POLLIN, 0}};
      (void)::poll(fds, 2, static_cast<int>(std::max<int64_t>(step, 1)));
    }
  }

  // One request and its answer within `timeout`.
  base::Result<natpmpresp_t> Exchange(const base::Context& ctx, uint16_t type, const std::function<int()>& send,
                                      std::chrono::milliseconds timeout) {
    DropStale();
    if (int r = send(); r < 0) return base::Fail(PmpError(r));
    natpmpresp_t resp{};
    auto got = Wait(ctx, type, &resp, timeout, &send);
    if (!got) return base::Fail(got.error());
    if (!*got) return base::Fail("no answer in time", base::Kind::DeadlineExceeded);
    return resp;
  }

  // Answers still queued from earlier exchanges would be taken for the next one.
  void DropStale() {
    char buf[64];
    while (::recv(n.s, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

  natpmp_t n{};
  const uint32_t gateway;
  bool open = false;
};

class PmpGateway final : public Gateway {
 public:
  PmpGateway(std::unique_ptr<PmpClient> c, uint32_t ext, std::chrono::milliseconds t)
      : client(std::move(c)), firstExternal(ext), timeout(t) {}

  std::string Protocol() const override { return "NAT-PMP"; }
  std::string Name() const override { return "NAT-PMP gateway " + Ip4Text(client->gateway); }

  base::Result<uint32_t> ExternalIp(const base::Context& ctx) override {
    if (firstExternal) return std::exchange(firstExternal, 0);
    auto r = client->Exchange(ctx, NATPMP_RESPTYPE_PUBLICADDRESS,
                              [&] { return sendpublicaddressrequest(&client->n); }, timeout);
    if (!r) return base::Fail(r.error());
    return ntohl(r->pnu.publicaddress.addr.s_addr);
  }

  base::Result<Granted> Map(const base::Context& ctx, Transport t, uint16_t internalPort, uint16_t externalPort,
                            std::chrono::seconds lease) override {
    // NAT-PMP has no permanent mappings; a lease of 0 would remove it
    uint32_t life = static_cast<uint32_t>(std::max<int64_t>(lease.count(), 1));
    auto r = client->Exchange(ctx, respType(t),
                              [&] {
                                return sendnewportmappingrequest(&client->n, proto(t), internalPort, externalPort,
                                                                 life);
                              },
                              timeout);
    if (!r) return base::Fail(r.error());
    const auto& m = r->pnu.newportmapping;
    if (m.mappedpublicport == 0 || m.lifetime == 0) return base::Fail("gateway granted no mapping");
    return Granted{m.mappedpublicport, std::chrono::seconds(m.lifetime)};
  }

  base::Status Unmap(const base::Context& ctx, Transport t, uint16_t internalPort, uint16_t) override {
    auto r = client->Exchange(ctx, respType(t),
                              [&] { return sendnewportmappingrequest(&client->n, proto(t), internalPort, 0, 0); },
                              timeout);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  static int proto(Transport t) { return t == Transport::Tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP; }
  static uint16_t respType(Transport t) {
    return t == Transport::Tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING;
  }

  std::unique_ptr<PmpClient> client;
  uint32_t firstExternal;
  const std::chrono::milliseconds timeout;
};

class Probe final : public NatPmpProbe {
 public:
  explicit Probe(std::unique_ptr<PmpClient> c) : client(std::move(c)) {}

  base::Result<bool> Poll(const base::Context& ctx, std::chrono::milliseconds wait) override {
    natpmpresp_t resp{};
    auto got = client->Wait(ctx, NATPMP_RESPTYPE_PUBLICADDRESS, &resp, wait);
    if (!got) return base::Fail(got.error());
    if (*got) external = ntohl(resp.pnu.publicaddress.addr.s_addr);
    return *got;
  }

  std::unique_ptr<Gateway> TakeGateway(std::chrono::milliseconds timeout) override {
    return std::make_unique<PmpGateway>(std::move(client), external, timeout);
  }

 private:
  std::unique_ptr<PmpClient> client;
  uint32_t external = 0;
};

}  // namespace

base::Result<std::unique_ptr<NatPmpProbe>> NatPmpProbe::Start(uint32_t gateway) {
  auto c = std::make_unique<PmpClient>(gateway);
  if (auto s = c->Init(); !s) return base::Fail(s.error());
  if (int r = sendpublicaddressrequest(&c->n); r < 0) return base::Fail(PmpError(r));
  return std::unique_ptr<NatPmpProbe>(new Probe(std::move(c)));
}

}  // namespace velkaris::libp2p::nat
