// Where the transport and the pulls meet. The transport knows the pulls only as
// `Pulls`, which it calls with scheduling requests; the pulls know the peers only
// as `PeerLink`, never the transport's tables. Neither side's locks are held
// across a call into the other.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "wire/protocol.h"

namespace velkaris::p2p {

class Bandwidth;
class Transfers;

// One peer and one folder: the unit the pulls are scheduled by.
struct PairKey {
  std::string Peer;    // the peer's ID text
  std::string Folder;  // the folder ID
  auto operator<=>(const PairKey&) const = default;
  // "<peer>:<folder>", as log keys have always shown a pair.
  std::string Text() const { return Peer + ":" + Folder; }
};

// What the transport asks of whoever runs the pulls. Every call may come from any
// task at once.
class Pulls {
 public:
  virtual ~Pulls() = default;
  // Once, as the transport starts and before it meets a peer.
  virtual void Starting() = 0;
  // A pass of the pair, on the calling task when one may start; the transport
  // logs an error while the peer is connected.
  virtual base::Status RequestPass(const PairKey& pair) = 0;
  // Cancels the running passes of the pairs `match` selects.
  virtual void CancelPasses(const std::function<bool(const PairKey&)>& match) = 0;
  // Cancels the folder's running passes and forgets what its pairs learnt.
  virtual void CancelFolder(const std::string& folderID) = 0;
  // Forgets what the pair's last pass learnt, so the next one starts from
  // scratch and is not held back.
  virtual void ResetPair(const PairKey& pair) = 0;
  // The peer announced a new index of the folder: a pause after a refusal or a
  // "not ready" answer ends.
  virtual void Announced(const PairKey& pair) = 0;
};

// What the pulls see of the peers.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  virtual wire::Protocol& Protocol() = 0;
  virtual bool Connected(const std::string& peer) = 0;
  // The peer shares the folder and is approved for it; an unapproved one is
  // recorded as waiting for approval.
  virtual bool MayPull(const std::string& peer, const config::SyncFolder& folder) = 0;
  // This device's ID text, for the membership proofs.
  virtual const std::string& SelfID() const = 0;
  // Ends when the node stops.
  virtual const base::Context& Life() const = 0;
  // Tells the folder's peers its new index.
  virtual void Announce(const std::string& folderID) = 0;
  // Requests a pass of the pair once `delay` has passed, on the transport's
  // background work (so it ends with the node).
  virtual void RequestLater(const PairKey& pair, std::chrono::milliseconds delay) = 0;
  // Where the files being fetched are shown; null: nowhere.
  virtual Transfers* ActiveTransfers() { return nullptr; }
};

}  // namespace velkaris::p2p
