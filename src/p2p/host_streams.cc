#include "p2p/host_streams.h"

#include "wire/protocol.h"

namespace velkaris::p2p {

namespace {

class HostStream : public wire::ByteStream {
 public:
  explicit HostStream(libp2p::StreamPtr s) : s(std::move(s)) {}

  base::Result<size_t> ReadSome(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // The callback holds its own copy of the stream pointer. The result is kept in a variable so
    // that it lasts for the whole Read.
    auto watch = ctx.OnDone([st = s] { st->Reset(); });
    auto n = s->Read(buf);
    // The reset makes Read fail with a stream error, so the context's own error is given instead.
    // Bytes that did arrive are still returned, even if the context ended meanwhile.
    if (!n && ctx.Done()) return base::Fail(ctx.Err());
    return n;
  }
  base::Status WriteAll(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto watch = ctx.OnDone([st = s] { st->Reset(); });
    auto w = s->Write(data);
    if (!w && ctx.Done()) return base::Fail(ctx.Err());
    return w;
  }
  base::Status CloseWrite() override { return s->CloseWrite(); }
  base::Status Close() override { return s->Close(); }
  void Reset() override { s->Reset(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { s->SetReadDeadline(d); }

 private:
  libp2p::StreamPtr s;
};

}  // namespace

std::unique_ptr<wire::ByteStream> WrapStream(libp2p::StreamPtr s) { return std::make_unique<HostStream>(std::move(s)); }

base::Result<std::unique_ptr<wire::ByteStream>> HostStreams::NewStream(const base::Context& ctx, const std::string& peer,
                                                                 std::string_view protocolId) {
  auto id = libp2p::PeerId::Parse(peer);
  if (!id) return base::Fail(id.error().Wrap("parse peer ID"));
  auto s = host.NewStream(ctx, *id, protocolId);
  if (!s) return base::Fail(s.error());
  return WrapStream(std::move(*s));
}

bool HostStreams::PeerSupports(const std::string& peer, std::string_view protocolId) const {
  auto id = libp2p::PeerId::Parse(peer);
  return id && host.Peerstore().SupportsProtocol(*id, protocolId);
}

void HostStreams::SetStreamHandler(std::string_view protocolId, Handler handler) {
  if (protocolId.starts_with("/velkaris/")) {
    // The device protocols share one scope: a peer holds at most its share of
    // incoming streams over all of them, and a hello, which anyone may send
    // before proving anything, counts in the unauthenticated share as well.
    auto& rm = host.Resources();
    libp2p::ProtocolLimits l = rm.Limits().protocol;
    l.group = std::string(kDeviceProtocolsScope);
    l.perPeer.streamsInbound = std::min<int64_t>(l.perPeer.streamsInbound, wire::kDefaultStreamsPerPeer);
    l.unauthenticated = protocolId == wire::kHelloProtocol;
    // Each handler is a thread for as long as it runs. Hellos, which anyone may
    // send and leave unfinished for the request time-out, run a few at a time;
    // file transfers, which a peer that grants no window holds for the stall
    // time-out, a few per peer, so a device asking for many waits its turn
    // (within the asker's read time-out) instead of costing a thread each.
    if (protocolId == wire::kHelloProtocol) {
      l.handlers = 8;
      l.handlersPerPeer = 2;
      l.handlerWait = std::chrono::seconds(20);
    } else if (protocolId == wire::kFileTransferProtocol) {
      l.handlers = 16;
      l.handlersPerPeer = 4;
      l.handlerWait = std::chrono::seconds(45);
    }
    rm.SetProtocolLimits(std::string(protocolId), l);
  }
  if (!handler) {
    host.RemoveStreamHandler(protocolId);
    return;
  }
  host.SetStreamHandler(std::string(protocolId), [h = std::move(handler)](libp2p::StreamPtr s) {
    std::string peer = s->RemotePeer().ToString();
    h(WrapStream(std::move(s)), peer);
  });
}

}  // namespace velkaris::p2p
