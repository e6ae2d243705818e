// Keeps reservations on a fixed list of relays so that peers can reach us
// through them: resolve /dnsaddr addresses (through the resolver the options
// bring), connect, wait for the relay's identify to list the hop
// protocol, reserve, renew before the reservation runs out, and advertise the
// circuit addresses in the host's address book. A relay that refuses or fails
// is left alone for the backoff; a relay whose connection drops is tried again
// at once and then after 5, 10, 20, 40 and 80 s (a restarting relay is no
// refusal) before the backoff applies.
//
// Runs on a thread of its own and uses the host's blocking API only.
#pragma once

#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "libp2p/host.h"

namespace velkaris::libp2p::relay {

class AutoRelay {
 public:
  AutoRelay(Host& host, RelayOptions opts);
  ~AutoRelay();
  void Start();
  // Ends the loop and waits for it; the relay addresses leave the address book.
  void Stop();
  std::vector<RelayReservation> Reservations() const;

 private:
  struct Candidate {
    PeerId id;
    std::vector<Multiaddr> addrs;
    std::optional<RelayReservation> rsvp;
    base::TimePoint nextTry{};
    int lostRetries = 0;  // quick retries left after the relay's connection dropped
  };
  void run(std::stop_token stop);
  // One pass over the candidates; returns when the next one is due.
  base::TimePoint pass(std::stop_token stop);
  bool attempt(Candidate& c, std::stop_token stop);
  // The candidate's addresses with /dnsaddr ones resolved.
  std::vector<Multiaddr> dialable(const Candidate& c, const base::Context& cctx) const;
  // How long a candidate whose attempt failed waits for the next.
  std::chrono::milliseconds retryDelay(Candidate& c) const;
  void publish();
  bool waitFor(std::stop_token stop, base::TimePoint until, const std::function<bool()>& pred);

  Host& host;
  const RelayOptions opts;
  base::Context ctx;
  mutable base::Mutex mu;
  std::condition_variable_any wake;
  std::vector<Candidate> cands GUARDED_BY(mu);
  bool poked = false;  // guarded by mu; read in wait predicates
  uint64_t notifyId = 0;
  uint64_t identifyId = 0;
  std::jthread loop;
};

}  // namespace velkaris::libp2p::relay
