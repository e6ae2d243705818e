// NAT port mapping: asks the home router, through UPnP IGD or NAT-PMP, to
// forward our listen ports from its external address, keeps the mappings alive
// and tells the owner which external addresses they give.
//
// The mapper runs on a thread of its own from Start to Stop:
// 1. Discovery, within a time limit (10 s): UPnP gateways answering SSDP on the
//    local network, and NAT-PMP at the default gateway. UPnP wins when both
//    answer, as it lets the mapping carry our description.
// 2. Each listen port (IPv4 TCP, and UDP when we listen on UDP) is mapped to the
//    same external port when free, else to another one.
// 3. Mappings are renewed at a third of the lease the router granted; a router
//    that only grants permanent mappings is asked again now and then, so a
//    changed external address is noticed.
// 4. Stop removes the mappings.
// A network with neither protocol is logged once and left alone. Whatever a
// router answers is size- and time-capped; an answer that does not parse is
// refused and logged.
//
// Threads: onExternal runs on the mapper's thread (never two at once), never
// under a lock of the mapper; it must not call Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/multiaddr.h"

namespace velkaris::libp2p::nat {

enum class Transport { Tcp, Udp };

struct MapperOptions {
  // Our bound listen addresses (/ip4/.../tcp/N, /ip4/.../udp/N/quic-v1, ...);
  // others (IPv6, port 0) are left out.
  std::vector<Multiaddr> listenAddrs;
  // An external address gained (added) or lost: the listen address with the
  // router's external IP and the mapped port in place of its own.
  std::function<void(const Multiaddr& addr, bool added)> onExternal;
  std::string description = "velkaris";
  // What we ask for; a router may grant less, or only permanent mappings.
  std::chrono::seconds lease{60};
  std::chrono::milliseconds discoveryTimeout{10000};
  // One exchange with the router.
  std::chrono::milliseconds requestTimeout{5000};
};

struct Mapping {
  Transport transport = Transport::Tcp;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  Multiaddr external;  // empty until the router told its external IP
};

struct MapperStats {
  uint64_t mapped = 0;    // successful first mappings
  uint64_t renewed = 0;   // successful renewals
  uint64_t failures = 0;  // refused or unanswered mapping requests
};

class Mapper {
 public:
  // Starts the thread; never fails (what goes wrong is logged).
  static std::unique_ptr<Mapper> Start(MapperOptions options);
  ~Mapper();
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // Ends the thread and removes the mappings (each removal reported through
  // onExternal). Returns within about two seconds plus the removal requests'
  // time limit; idempotent.
  void Stop();

  // "UPnP" or "NAT-PMP" once a gateway was found, "" before or without one.
  std::string Protocol() const;
  std::vector<Mapping> Mappings() const;
  MapperStats Stats() const;

  struct State;

 private:
  explicit Mapper(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::shared_ptr<State> state;
};

}  // namespace velkaris::libp2p::nat
