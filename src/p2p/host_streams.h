// The peer protocols' stream host on top of the libp2p host.
#pragma once

#include <memory>

#include "libp2p/host.h"
#include "wire/stream.h"

namespace velkaris::p2p {

// Wraps one libp2p stream. The libp2p stream's calls take no context, so a
// context that ends while a read or write waits resets the stream: nothing else
// can free the waiting call, and every caller abandons the stream then anyway.
std::unique_ptr<wire::ByteStream> WrapStream(libp2p::StreamPtr s);

// The resource-manager scope of the device protocols ("/velkaris/..."): each
// peer may have wire::kDefaultStreamsPerPeer incoming streams over all of them.
inline constexpr std::string_view kDeviceProtocolsScope = "velkaris";

// Peers are named by their peer ID text; a text that is not one fails NewStream.
// Registering a handler for a device protocol sets its limits in the host's
// resource manager. The libp2p host must outlive this.
class HostStreams : public wire::StreamHost {
 public:
  explicit HostStreams(libp2p::Host& h) : host(h) {}
  base::Result<std::unique_ptr<wire::ByteStream>> NewStream(const base::Context& ctx, const std::string& peer,
                                                      std::string_view protocolId) override;
  void SetStreamHandler(std::string_view protocolId, Handler handler) override;
  bool PeerSupports(const std::string& peer, std::string_view protocolId) const override;

 private:
  libp2p::Host& host;
};

}  // namespace velkaris::p2p
