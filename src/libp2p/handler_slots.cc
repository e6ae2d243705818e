/*
 * Counts running handlers per protocol and peer, and parks requests that exceed the limits.
 * Acquire either takes a turn at once or queues a waiter and sleeps; dropping the last copy of a
 * Turn posts a release, which lowers the counts and wakes waiters that now fit. The counts and
 * queues need no lock because they are touched on the io thread only. Each Turn holds the shared
 * state, which therefore survives the HandlerSlots object.
 */
#include "libp2p/handler_slots.h"

#include <atomic>
#include <list>
#include <map>
#include <unordered_map>

#include "base/names.h"
#include "base/ratelog.h"

namespace velkaris::libp2p {

// io thread only
struct HandlerSlots::Shared {
  explicit Shared(const Executor& e) : ex(e) {}
  // One parked Acquire. `granted` is set by grant once the turn is already counted; `wake` only
  // says to look again, since the time-out notifies it too.
  struct Waiter {
    Waiter(const Executor& ex, PeerId p, const ProtocolLimits& l) : peer(std::move(p)), limits(l), wake(ex) {}
    PeerId peer;
    ProtocolLimits limits;
    bool granted = false;
    Signal wake;
  };
  // `running` is the sum of perPeer, and peers at zero are removed. The entry itself goes once
  // nothing runs or waits.
  struct Proto {
    int64_t running = 0;
    std::unordered_map<PeerId, int64_t> perPeer;
    std::list<std::shared_ptr<Waiter>> waiting;  // in arrival order
    int64_t of(const PeerId& p) const {
      auto it = perPeer.find(p);
      return it == perPeer.end() ? 0 : it->second;
    }
    // Both limits are strict: with handlers = 4, a fourth handler fits while three run, a fifth
    // does not.
    bool fits(const PeerId& p, const ProtocolLimits& l) const {
      return running < l.handlers && of(p) < l.handlersPerPeer;
    }
    void take(const PeerId& p) {
      running++;
      perPeer[p]++;
    }
  };

  Executor ex;
  // the host is going: its io_context may run nothing more
  std::atomic<bool> closing{false};
  std::map<std::string, Proto, std::less<>> protos;
  uint64_t refused = 0;
  base::RateLimitedLog log;

  // Hands freed turns to waiters: the one whose peer runs the fewest first,
  // the earliest among equals.
  void grant(Proto& p) {
    for (;;) {
      auto best = p.waiting.end();
      int64_t bestRunning = 0;
      for (auto it = p.waiting.begin(); it != p.waiting.end(); ++it) {
        const auto& w = **it;
        if (!p.fits(w.peer, w.limits)) continue;
        const int64_t r = p.of(w.peer);
        // Strictly less, so the earliest wins a tie: with A running 2, then B and C running 0, B
        // is picked.
        if (best == p.waiting.end() || r < bestRunning) {
          best = it;
          bestRunning = r;
        }
      }
      if (best == p.waiting.end()) return;
      auto w = *best;
      p.waiting.erase(best);
      // Counted before the waiter resumes; otherwise another Acquire could take the same turn in
      // between.
      p.take(w->peer);
      w->granted = true;
      w->wake.Notify();
    }
  }

  void release(const std::string& protocol, const PeerId& peer) {
    auto it = protos.find(protocol);
    if (it == protos.end()) return;
    Proto& p = it->second;
    p.running--;
    if (auto n = p.perPeer.find(peer); n != p.perPeer.end() && --n->second <= 0) p.perPeer.erase(n);
    grant(p);
    // Tested after grant, which may have raised `running` again.
    if (p.running == 0 && p.waiting.empty()) protos.erase(it);
  }
};

struct HandlerSlots::Turn::State {
  std::shared_ptr<Shared> sh;
  std::string protocol;
  PeerId peer;
  // May run on any thread, so it touches no counts itself. The posted function carries its own
  // reference to the shared state, keeping it alive until the release has run.
  ~State() {
    if (sh->closing) return;
    asio::post(sh->ex, [sh = sh, protocol = std::move(protocol), peer = std::move(peer)] {
      sh->release(protocol, peer);
    });
  }
};

HandlerSlots::HandlerSlots(const Executor& ex) : sh(std::make_shared<Shared>(ex)) {}
HandlerSlots::~HandlerSlots() { sh->closing = true; }

Task<HandlerSlots::Turn> HandlerSlots::Acquire(std::string protocol, PeerId peer, ProtocolLimits l) {
  Turn turn;
  // Call only after the turn is counted: destroying a State releases a turn, so one made for a
  // refused request would lower counts it never raised.
  auto held = [&] {
    turn.st = std::make_shared<Turn::State>();
    turn.st->sh = sh;
    turn.st->protocol = protocol;
    turn.st->peer = peer;
  };
  Shared::Proto& p = sh->protos[protocol];
  // a turn free now goes to whoever asks, unless others wait for it already
  bool ahead = false;
  // Waiters who could not run anyway do not block a newcomer. With handlersPerPeer = 1, a second
  // stream of A waits while the first stream of B starts at once.
  for (const auto& w : p.waiting)
    if (p.fits(w->peer, w->limits)) ahead = true;
  if (!ahead && p.fits(peer, l)) {
    p.take(peer);
    held();
    co_return turn;
  }
  auto w = std::make_shared<Shared::Waiter>(sh->ex, peer, l);
  p.waiting.push_back(w);
  {
    Signal* wake = &w->wake;
    Watchdog dog(sh->ex, l.handlerWait, [wake] { wake->Notify(); });
    try {
      while (!w->granted && !dog.Fired()) co_await w->wake.Wait();
    } catch (...) {
      // cancelled: leave the queue (or give back the turn granted meanwhile)
    }
  }
  // A grant wins over a time-out or cancellation that came with it, because the turn is already
  // counted and only a Turn gives it back.
  if (w->granted) {
    held();
    co_return turn;
  }
  auto it = sh->protos.find(protocol);
  if (it != sh->protos.end()) {
    it->second.waiting.remove(w);
    // Needed where no release will follow to remove the entry, as with a limit of 0 handlers.
    if (it->second.running == 0 && it->second.waiting.empty()) sh->protos.erase(it);
  }
  sh->refused++;
  (void)sh->log.Logf(peer.ToString(), "libp2p: refused inbound stream %s of %s: no turn among its handlers within %lld ms",
                     protocol.c_str(), base::shortPeer(peer.ToString()).c_str(),
                     static_cast<long long>(l.handlerWait.count()));
  co_return turn;
}

// Looks up with find, as operator[] would leave an empty entry behind for each unknown protocol.
int64_t HandlerSlots::Running(const std::string& protocol) const {
  auto it = sh->protos.find(protocol);
  return it == sh->protos.end() ? 0 : it->second.running;
}

int64_t HandlerSlots::Waiting(const std::string& protocol) const {
  auto it = sh->protos.find(protocol);
  return it == sh->protos.end() ? 0 : static_cast<int64_t>(it->second.waiting.size());
}

uint64_t HandlerSlots::Refused() const { return sh->refused; }

}  // namespace velkaris::libp2p
