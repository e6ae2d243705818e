/*
 * Runs one lookup as a loop in the calling thread plus one task per request. The loop picks
 * candidates from a map ordered by distance, launches requests and sleeps; each finished task
 * records its answer or failure, adds the closer peers it heard of and wakes the loop. All of them
 * share a Run, guarded by its mu, with answerMu serialising the onAnswer callback. Where both
 * locks are needed, answerMu is taken first.
 */
#include "libp2p/kad/query.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/task.h"
#include "libp2p/kad/key.h"

namespace velkaris::libp2p::kad {
namespace {

// A candidate moves from Heard to Waiting, then to Answered or Failed, and never back, which is
// why no peer is asked twice.
enum class State { Heard, Waiting, Answered, Failed };

struct Candidate {
  KadId dist;
  AddrInfo info;
  State state = State::Heard;
};

struct Run {
  std::mutex mu;
  std::condition_variable cv;
  std::map<KadId, Candidate> byDist;  // distance to the key orders the map
  size_t inflight = 0;
  size_t asked = 0;
  size_t failed = 0;
  size_t answered = 0;
  bool stop = false;
  std::mutex answerMu;  // one onAnswer call at a time
  bool callerDone = false;  // guarded by answerMu: onAnswer said false
};

void mergeAddrs(AddrInfo& into, const std::vector<Multiaddr>& addrs) {
  for (const auto& a : addrs) {
    if (into.addrs.size() >= kMaxPeerAddrs) break;
    if (std::find(into.addrs.begin(), into.addrs.end(), a) == into.addrs.end()) into.addrs.push_back(a);
  }
}

// The distance serves as the peer's identity: hearing of a known peer again only adds addresses
// and leaves its state alone, so a failed peer isn't revived.
void addCandidate(Run& run, const KadId& target, const PeerId& self, AddrInfo info) {
  if (info.id.Empty() || info.id == self) return;
  KadId d = Distance(KeyOf(info.id), target);
  auto it = run.byDist.find(d);
  if (it != run.byDist.end()) {
    mergeAddrs(it->second.info, info.addrs);
    return;
  }
  run.byDist.emplace(d, Candidate{d, std::move(info), State::Heard});
}

}  // namespace

base::Result<QueryResult> RunQuery(const base::Context& ctx, QueryNet& net, const PeerId& self,
                                   const Message& request, std::vector<AddrInfo> seeds,
                                   QueryOptions opts, OnAnswer onAnswer, OnFailure onFailure) {
  const KadId target = KeyOf(request.key);
  auto run = std::make_shared<Run>();
  for (auto& s : seeds) addCandidate(*run, target, self, std::move(s));
  // Requests end with ctx, and the loop below waits only while one is in flight,
  // so the end of ctx always reaches it through a finished request.
  auto reqCtx = base::Context::WithCancel(ctx);

  // Must be called with run->mu held. The task borrows net, request and the callbacks by
  // reference, which is valid only because RunQuery doesn't return before inflight is back to 0.
  auto launch = [&](Candidate& c) {
    c.state = State::Waiting;
    run->inflight++;
    run->asked++;
    // Copied under the lock, because another answer may add addresses to this candidate while the
    // request runs.
    AddrInfo peer = c.info;
    KadId key = c.dist;
    base::Go([run, &net, reqCtx, peer, key, &request, &onAnswer, &onFailure, target, self, opts] {
      auto answer = net.Request(reqCtx, peer, request);
      bool keepGoing = true;
      if (answer && onAnswer) {
        // decided under answerMu, so no answer is handed over after a false
        std::lock_guard cb(run->answerMu);
        bool stopped;
        {
          std::lock_guard lock(run->mu);
          stopped = run->stop;
        }
        if (!stopped && !run->callerDone) keepGoing = onAnswer(peer, *answer);
        // stop is set only further down, after answerMu is released; callerDone covers that gap
        // for an answer already waiting its turn.
        if (!keepGoing) run->callerDone = true;
      }
      // Once the request context has ended, a failure may be our own cancellation, so the peer
      // isn't reported for it.
      if (!answer && onFailure && !reqCtx.Done()) onFailure(peer, answer.error());
      std::lock_guard lock(run->mu);
      // Candidates are never erased, so the key is still there, and map inserts below leave this
      // reference valid.
      auto& c = run->byDist.at(key);
      if (answer) {
        c.state = State::Answered;
        run->answered++;
        // only the answer's k nearest count: a list of thousands adds no more
        std::vector<std::pair<KadId, AddrInfo>> closer;
        for (const auto& p : answer->closerPeers) {
          if (p.id == self || p.id.Empty()) continue;
          closer.emplace_back(Distance(KeyOf(p.id), target), AddrInfo{p.id, p.addrs});
        }
        size_t n = std::min(closer.size(), opts.k);
        std::partial_sort(closer.begin(), closer.begin() + n, closer.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < n; ++i) addCandidate(*run, target, self, std::move(closer[i].second));
      } else {
        c.state = State::Failed;
        run->failed++;
      }
      if (!keepGoing) run->stop = true;
      run->inflight--;
      run->cv.notify_all();
    });
  };

  {
    std::unique_lock lock(run->mu);
    for (;;) {
      if (run->stop || ctx.Done()) break;
      // the k nearest that have not failed decide what happens next
      size_t seen = 0, pending = 0;
      for (auto& [d, c] : run->byDist) {
        if (seen >= opts.k) break;
        if (c.state == State::Failed) continue;
        seen++;
        if (c.state == State::Waiting) pending++;
        // Heard peers count as pending even when alpha is used up. With k = 20, alpha = 10 and 20
        // fresh seeds, the first pass launches 10 and counts 20 pending, then waits for a task to
        // free a slot.
        if (c.state == State::Heard) {
          if (run->inflight < opts.alpha) {
            launch(c);
          }
          pending++;
        }
      }
      // Requests to peers that have fallen outside the k nearest may still be running here; they
      // don't hold up the end.
      if (pending == 0) break;
      run->cv.wait(lock);
    }
    // stop goes first so that answers arriving from now on skip onAnswer. The wait releases mu,
    // which the tasks need to finish; answers that still come in count towards the result.
    run->stop = true;
    reqCtx.Cancel();
    run->cv.wait(lock, [&] { return run->inflight == 0; });
  }

  if (ctx.Done() && run->answered == 0) return base::Fail(ctx.Err().Wrap("kad query"));
  QueryResult res;
  res.asked = run->asked;
  res.failed = run->failed;
  // The map order already gives nearest first. Peers that failed or were never asked are passed
  // over.
  for (auto& [d, c] : run->byDist) {
    if (res.closest.size() >= opts.k) break;
    if (c.state == State::Answered) res.closest.push_back(c.info);
  }
  return res;
}

}  // namespace velkaris::libp2p::kad
