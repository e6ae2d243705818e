// One iterative lookup towards a key, as Kademlia runs it:
//   1. Start from the seeds (our nearest known peers), sorted by distance.
//   2. Keep up to alpha requests in flight, always to the nearest peers not yet
//      asked among the k nearest that have not failed.
//   3. Each answer adds its closer peers (its k nearest to the key, never us).
//   4. Stop once the k nearest peers that have not failed have all answered, or
//      when nobody is left to ask, or when onAnswer says so (enough providers).
// Requests still in flight then are cancelled; RunQuery returns after they end.
// Every peer is asked at most once.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/provider_store.h"

namespace velkaris::libp2p::kad {

// How a query reaches one peer. Request blocks until the peer's answer, a
// failure, or the end of ctx; it is called from several threads at once.
class QueryNet {
 public:
  virtual ~QueryNet() = default;
  virtual base::Result<Message> Request(const base::Context& ctx, const AddrInfo& peer,
                                        const Message& request) = 0;
};

struct QueryOptions {
  size_t k = 20;
  size_t alpha = 10;
};

struct QueryResult {
  std::vector<AddrInfo> closest;  // the k nearest peers that answered, nearest first
  size_t asked = 0;
  size_t failed = 0;
};

// Called once per answer, one call at a time; false ends the query.
using OnAnswer = std::function<bool(const AddrInfo& from, const Message& answer)>;
// Called once per failed request (to drop the peer from the routing table).
using OnFailure = std::function<void(const AddrInfo& peer, const base::Error& err)>;

// Fails only when ctx ended before any peer answered; a query that simply found
// nobody returns an empty result.
base::Result<QueryResult> RunQuery(const base::Context& ctx, QueryNet& net, const PeerId& self,
                                   const Message& request, std::vector<AddrInfo> seeds,
                                   QueryOptions opts, OnAnswer onAnswer = {},
                                   OnFailure onFailure = {});

}  // namespace velkaris::libp2p::kad
