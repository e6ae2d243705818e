/*
 * Joins two stream ends through one shared Pipe, which holds a byte queue for each direction, the
 * closing flags, the read deadlines and one mutex with one condition variable. Side i appends to
 * q[i] and reads from q[1 - i]; writes, closes, resets and new deadlines wake the waiters, and a
 * woken reader checks the whole state again. MemHost opens a stream by looking up the peer's
 * handler in the network's table and running it on a task with the far end. The network counts
 * those tasks and must outlive its hosts, which lock its mutex in their destructors.
 */
#include "memstream.h"

#include <algorithm>

#include "base/task.h"

namespace velkaris::wire::testing {

using base::Fail;

struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::string q[2];  // q[i]: written by side i, from off[i] on
  size_t off[2] = {0, 0};
  bool writeClosed[2] = {false, false};
  bool closed[2] = {false, false};
  std::optional<base::TimePoint> deadline[2];
  bool reset = false;
};

MemStream::MemStream(std::shared_ptr<Pipe> p, int s, size_t mr) : pipe(std::move(p)), side(s), maxRead(mr) {}

MemStream::~MemStream() {
  if (pipe) (void)Close();
}

base::Result<size_t> MemStream::ReadSome(const base::Context& ctx, std::span<uint8_t> buf) {
  // The callback takes the mutex so that a cancellation cannot fall between the ctx.Done() check
  // and the wait below and go unnoticed.
  auto wake = ctx.OnDone([p = pipe] {
    std::lock_guard lock(p->m);
    p->cv.notify_all();
  });
  std::unique_lock lock(pipe->m);
  auto& in = pipe->q[1 - side];
  size_t& off = pipe->off[1 - side];
  for (;;) {
    // The order of the checks matters: a reset hides bytes still queued, while queued bytes are
    // handed out before the end of stream or a passed deadline is reported.
    if (pipe->reset) return Fail("stream reset", base::Kind::Closed);
    if (pipe->closed[side]) return Fail("read on closed stream", base::Kind::Closed);
    if (ctx.Done()) return Fail(ctx.Err());
    if (off < in.size()) {
      // With maxRead 3 and "hello" queued, the reads give "hel" (off 3) and then "lo", after which
      // the queue is emptied and off goes back to 0.
      size_t n = std::min({buf.size(), in.size() - off, maxRead});
      std::copy_n(in.data() + off, n, buf.data());
      off += n;
      if (off == in.size()) {
        in.clear();
        off = 0;
      }
      return n;
    }
    if (pipe->writeClosed[1 - side]) return size_t{0};
    auto dl = pipe->deadline[side];
    if (dl && base::Clock::now() >= *dl) return Fail("i/o deadline reached", base::Kind::DeadlineExceeded);
    if (dl) {
      pipe->cv.wait_until(lock, *dl);
    } else {
      pipe->cv.wait(lock);
    }
  }
}

base::Status MemStream::WriteAll(const base::Context& ctx, std::span<const uint8_t> data) {
  std::lock_guard lock(pipe->m);
  if (pipe->reset) return Fail("stream reset", base::Kind::Closed);
  if (pipe->writeClosed[side]) return Fail("write on closed stream", base::Kind::Closed);
  if (pipe->closed[1 - side]) return Fail("stream closed by peer", base::Kind::Closed);
  if (ctx.Done()) return Fail(ctx.Err());
  pipe->q[side].append(reinterpret_cast<const char*>(data.data()), data.size());
  pipe->cv.notify_all();
  return base::Ok();
}

base::Status MemStream::CloseWrite() {
  std::lock_guard lock(pipe->m);
  if (pipe->reset) return Fail("stream reset", base::Kind::Closed);
  pipe->writeClosed[side] = true;
  pipe->cv.notify_all();
  return base::Ok();
}

base::Status MemStream::Close() {
  std::lock_guard lock(pipe->m);
  // Bytes already queued for the peer stay readable, so its reads drain them before they report
  // the end.
  pipe->writeClosed[side] = true;
  pipe->closed[side] = true;
  pipe->cv.notify_all();
  return base::Ok();
}

void MemStream::Reset() {
  std::lock_guard lock(pipe->m);
  pipe->reset = true;
  pipe->cv.notify_all();
}

void MemStream::SetReadDeadline(std::optional<base::TimePoint> d) {
  std::lock_guard lock(pipe->m);
  pipe->deadline[side] = d;
  // A reader asleep under the old deadline has to wake up to see the new one.
  pipe->cv.notify_all();
}

size_t MemStream::Unread() const {
  std::lock_guard lock(pipe->m);
  return pipe->q[1 - side].size() - pipe->off[1 - side];
}

bool MemStream::WasReset() const {
  std::lock_guard lock(pipe->m);
  return pipe->reset;
}

bool MemStream::PeerClosedWrite() const {
  std::lock_guard lock(pipe->m);
  return pipe->writeClosed[1 - side];
}

std::pair<std::unique_ptr<MemStream>, std::unique_ptr<MemStream>> NewPipe(size_t maxRead) {
  auto p = std::make_shared<Pipe>();
  return {std::make_unique<MemStream>(p, 0, maxRead), std::make_unique<MemStream>(p, 1, maxRead)};
}

MemHost::MemHost(MemNetwork& n, std::string i) : net(n), id(std::move(i)) {}

MemHost::~MemHost() {
  std::lock_guard lock(net.mu);
  net.handlers.erase(id);
}

base::Result<std::unique_ptr<ByteStream>> MemHost::NewStream(const base::Context& ctx, const std::string& peer,
                                                             std::string_view protocolId) {
  if (ctx.Done()) return Fail(ctx.Err());
  StreamHost::Handler h;
  {
    std::lock_guard lock(net.mu);
    auto it = net.handlers.find(peer);
    if (it != net.handlers.end()) {
      auto hit = it->second.find(protocolId);
      if (hit != it->second.end()) h = hit->second;
    }
    if (!h) return Fail("protocols not supported", base::Kind::NotFound);
    // Counted under the same lock as the lookup and before the task exists, so ~MemNetwork cannot
    // see zero while a handler is about to start.
    net.running++;
  }
  auto [mine, theirs] = NewPipe(maxRead);
  // The shared_ptr makes the lambda copyable, which capturing a bare unique_ptr would not.
  auto holder = std::make_shared<std::unique_ptr<MemStream>>(std::move(theirs));
  base::Go([&n = net, h, holder, from = id] {
    h(std::unique_ptr<ByteStream>(std::move(*holder)), from);
    std::lock_guard lock(n.mu);
    // Notified with the lock held: otherwise the network's destructor could finish and destroy cv
    // between the decrement and the notify.
    if (--n.running == 0) n.cv.notify_all();
  });
  return std::unique_ptr<ByteStream>(std::move(mine));
}

bool MemHost::PeerSupports(const std::string& peer, std::string_view protocolId) const {
  if (listed.contains(protocolId)) return true;
  std::lock_guard lock(net.mu);
  auto it = net.handlers.find(peer);
  return it != net.handlers.end() && it->second.contains(protocolId);
}

void MemHost::SetStreamHandler(std::string_view protocolId, Handler handler) {
  std::lock_guard lock(net.mu);
  auto& m = net.handlers[id];
  // An empty handler removes the entry; tasks already started run their own copy.
  if (handler)
    m[std::string(protocolId)] = std::move(handler);
  else
    m.erase(std::string(protocolId));
}

MemNetwork::~MemNetwork() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return running == 0; });
}

}  // namespace velkaris::wire::testing
