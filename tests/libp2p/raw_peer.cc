#include "raw_peer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <set>

#include "libp2p/io.h"
#include "libp2p/multistream.h"
#include "libp2p/noise.h"
#include "libp2p/tcp.h"
#include "libp2p/varint.h"
#include "libp2p/yamux.h"

namespace velkaris::libp2p::testing {

namespace {
// A multistream message: uvarint length, the text, a newline.
void appendLine(Bytes& out, std::string_view text) {
  Append(out, EncodeUvarint(text.size() + 1));
  Append(out, AsBytes(text));
  out.push_back('\n');
}

Bytes header(YamuxType t, uint16_t flags, uint32_t id, uint32_t len) {
  Bytes h(kYamuxHeaderLen);
  EncodeYamuxHeader({t, flags, id, len}, h.data());
  return h;
}
}  // namespace

struct RawPeer::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unique_ptr<Transport> tcp;
  std::unique_ptr<BufferedStream> conn;  // the Noise channel; io thread only
  std::deque<Bytes> out;                 // io thread only
  Signal outReady{io.get_executor()};
  uint32_t nextId = 1;  // io thread only
  bool closing = false;  // io thread only

  mutable std::mutex mu;
  Stats stats;
  std::set<uint32_t> resetIds;
  int loops = 0;  // reader and writer running

  Impl() : tcp(NewTcpTransport(io.get_executor())) {
    guard.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    std::promise<void> done;
    asio::post(io, [this, &done] {
      closing = true;
      if (conn) conn->Close();
      outReady.Notify();
      done.set_value();
    });
    done.get_future().wait();
    // the loops end once the channel is closed
    for (int k = 0; k < 400; k++) {
      {
        std::lock_guard lock(mu);
        if (loops == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guard.reset();
    io.stop();
    thread.join();
  }

  void queue(Bytes b) {
    asio::post(io, [this, b = std::move(b)]() mutable {
      out.push_back(std::move(b));
      outReady.Notify();
    });
  }

  Task<void> writeLoop() {
    for (;;) {
      if (closing) co_return;
      if (out.empty()) {
        co_await outReady.Wait();
        continue;
      }
      Bytes b = std::move(out.front());
      out.pop_front();
      co_await conn->Write(b);
    }
  }

  Task<void> readLoop() {
    for (;;) {
      Bytes h = co_await conn->ReadExact(kYamuxHeaderLen);
      auto hd = DecodeYamuxHeader(h);
      if (!hd) Throw(hd.error());
      if (hd->type == YamuxType::Data && hd->length > 0) {
        Bytes skip = co_await conn->ReadExact(hd->length);
        std::lock_guard lock(mu);
        stats.received += skip.size();
      }
      if (hd->type == YamuxType::Ping && (hd->flags & kYamuxSyn)) {
        out.push_back(header(YamuxType::Ping, kYamuxAck, 0, hd->length));
        outReady.Notify();
        continue;
      }
      if (hd->streamId == 0) continue;
      const bool ours = hd->streamId % 2 == 1;
      if (!ours && (hd->flags & kYamuxSyn)) {
        // nothing the host opens to us is served
        out.push_back(header(YamuxType::WindowUpdate, kYamuxRst, hd->streamId, 0));
        outReady.Notify();
        continue;
      }
      std::lock_guard lock(mu);
      if (hd->flags & kYamuxAck) stats.acks++;
      if ((hd->flags & kYamuxRst) && ours && resetIds.insert(hd->streamId).second) stats.resets++;
    }
  }

  Task<void> connect(Multiaddr addr, PeerId target, KeyPair key) {
    RawConn raw = co_await tcp->Dial(addr);
    auto lower = std::make_unique<BufferedStream>(std::move(raw.stream));
    const std::vector<std::string> offer = {"/noise"};
    co_await MultistreamSelect(*lower, offer);
    const std::vector<std::string> muxers = {std::string(kYamuxProtocolId)};
    auto sec = co_await NoiseSecure(std::move(lower), true, key, target, muxers);
    conn = std::make_unique<BufferedStream>(std::move(sec.stream));
    if (!sec.muxer) {
      const std::vector<std::string> yamux = {std::string(kYamuxProtocolId)};
      co_await MultistreamSelect(*conn, yamux);
    }
    {
      std::lock_guard lock(mu);
      loops = 2;
    }
    asio::co_spawn(io, readLoop(), [this](std::exception_ptr) {
      std::lock_guard lock(mu);
      stats.closed = true;
      loops--;
    });
    asio::co_spawn(io, writeLoop(), [this](std::exception_ptr) {
      closing = true;
      if (conn) conn->Close();
      std::lock_guard lock(mu);
      loops--;
    });
  }
};

RawPeer::RawPeer() : key(*KeyPair::Generate()), self(PeerId::FromPublicKey(key.Public())), impl(std::make_unique<Impl>()) {}

RawPeer::~RawPeer() = default;

base::Status RawPeer::Connect(const Multiaddr& addr, const PeerId& target) {
  std::promise<base::Status> done;
  Impl* i = impl.get();
  asio::co_spawn(i->io, i->connect(addr, target, key), [&](std::exception_ptr e) {
    done.set_value(e ? base::Status(base::Fail(ErrorFrom(e))) : base::Ok());
  });
  return done.get_future().get();
}

uint32_t RawPeer::Open(std::string_view protocol, ByteView payload) {
  std::promise<uint32_t> id;
  Impl* i = impl.get();
  asio::post(i->io, [&] {
    uint32_t s = i->nextId;
    i->nextId += 2;
    id.set_value(s);
  });
  const uint32_t s = id.get_future().get();
  Bytes body;
  appendLine(body, "/multistream/1.0.0");
  appendLine(body, protocol);
  Append(body, payload);
  Bytes frame = header(YamuxType::WindowUpdate, kYamuxSyn, s, 0);
  // the initial window covers what a request needs; larger payloads are a test's mistake
  Append(frame, header(YamuxType::Data, 0, s, static_cast<uint32_t>(body.size())));
  Append(frame, body);
  i->queue(std::move(frame));
  return s;
}

void RawPeer::OpenBare(int n) {
  Impl* i = impl.get();
  asio::post(i->io, [i, n] {
    Bytes all;
    for (int k = 0; k < n; k++) {
      Append(all, header(YamuxType::WindowUpdate, kYamuxSyn, i->nextId, 0));
      i->nextId += 2;
    }
    i->out.push_back(std::move(all));
    i->outReady.Notify();
  });
}

void RawPeer::Close() {
  Impl* i = impl.get();
  std::promise<void> done;
  asio::post(i->io, [&] {
    if (i->conn) i->conn->Close();
    done.set_value();
  });
  done.get_future().wait();
}

RawPeer::Stats RawPeer::Counts() const {
  std::lock_guard lock(impl->mu);
  return impl->stats;
}

bool RawPeer::WasReset(uint32_t id) const {
  std::lock_guard lock(impl->mu);
  return impl->resetIds.contains(id);
}

}  // namespace velkaris::libp2p::testing
