// The routers the mapper can talk to, behind one interface, and what finds them.
// Internal to the nat library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/nat/http.h"
#include "libp2p/nat/nat.h"

namespace velkaris::libp2p::nat {

struct Granted {
  uint16_t externalPort = 0;
  std::chrono::seconds lease{0};  // 0: permanent
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Protocol() const = 0;  // "UPnP", "NAT-PMP"
  virtual std::string Name() const = 0;      // for log lines
  // The router's external IPv4 address, host byte order.
  virtual base::Result<uint32_t> ExternalIp(const base::Context& ctx) = 0;
  // Kind::Exists when the external port is taken by another mapping.
  virtual base::Result<Granted> Map(const base::Context& ctx, Transport t, uint16_t internalPort,
                                    uint16_t externalPort, std::chrono::seconds lease) = 0;
  virtual base::Status Unmap(const base::Context& ctx, Transport t, uint16_t internalPort,
                             uint16_t externalPort) = 0;
};

// The default IPv4 route's gateway (host byte order), from /proc/net/route.
std::optional<uint32_t> DefaultGateway();
// Whether `ip` lies in the subnet of one of our IPv4 interfaces (loopback aside).
bool OnLocalSubnet(uint32_t ip);

// A WAN connection service of a UPnP gateway: where to send its control calls.
struct IgdService {
  HttpUrl control;
  std::string serviceType;
};

inline constexpr size_t kMaxDescription = 128 * 1024;
inline constexpr size_t kMaxSoapAnswer = 16 * 1024;

// The WAN IP/PPP connection services a root description lists, control URLs
// made absolute against URLBase or the description's own URL. Services whose
// control URL leads to another host than the description's are left out: a
// device must not send us elsewhere. Fails when none is left.
base::Result<std::vector<IgdService>> ServicesFromDescription(std::string_view xml, const HttpUrl& descUrl);

// The UPnP gateway behind one service, answering at `lanIp` (our address on the
// way to it).
std::unique_ptr<Gateway> NewUpnpGateway(IgdService service, uint32_t lanIp, std::string description,
                                        std::chrono::milliseconds timeout);

// One SSDP search round (about a second): the description URLs that answered.
std::vector<std::string> SearchUpnp();

// A NAT-PMP client towards `gateway`. Probe sends its first request; Poll waits up
// to `wait` for the answer: a gateway once it answered, nothing while it is
// silent, an error when it refused (no NAT-PMP there).
class NatPmpProbe {
 public:
  static base::Result<std::unique_ptr<NatPmpProbe>> Start(uint32_t gateway);
  virtual ~NatPmpProbe() = default;
  virtual base::Result<bool> Poll(const base::Context& ctx, std::chrono::milliseconds wait) = 0;
  // Only after Poll answered true.
  virtual std::unique_ptr<Gateway> TakeGateway(std::chrono::milliseconds timeout) = 0;
};

// Discovery within `limit`; nothing when no gateway answered or ctx ended.
std::unique_ptr<Gateway> Discover(const base::Context& ctx, const MapperOptions& options);

}  // namespace velkaris::libp2p::nat
