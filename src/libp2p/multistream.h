// multistream-select 1.0: each message is <uvarint length><text>"\n", the length
// counting the newline. Both sides send the header "/multistream/1.0.0"; the
// initiator proposes a protocol ID, the responder echoes it to accept or answers
// "na", after which the initiator may propose the next one.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/io.h"

namespace velkaris::libp2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
// Longer messages are refused, as other implementations do.
inline constexpr size_t kMultistreamMaxMessage = 1024;

Bytes EncodeMultistreamMessage(std::string_view text);

// Reads one message and returns its text without the newline. Fails on a message
// over the limit or one that does not end in a newline.
Task<std::string> ReadMultistreamMessage(BufferedStream& s);

// Initiator. Sends the header and the first proposal in one write, then goes
// through `protocols` in order until one is accepted, and returns it. Fails with
// Kind::NotFound when the peer refused every one. Bytes the peer sent after its
// answer stay buffered in `s`.
Task<std::string> MultistreamSelect(BufferedStream& s, std::span<const std::string> protocols);

// The lazy form for a protocol the peer is known to speak: propose it without
// waiting, so the first data can follow at once...
Task<void> MultistreamPropose(BufferedStream& s, std::string_view protocol);
// ...and read the verdict before the first read of data. Fails with
// Kind::NotFound when the peer refused it.
Task<void> MultistreamAccepted(BufferedStream& s, std::string_view protocol);

// Responder. Reads the header and then proposals, answering each, until
// `supported` accepts one; returns it. The bytes after the accepted proposal
// (pipelined data) stay buffered in `s`.
Task<std::string> MultistreamHandle(BufferedStream& s,
                                    const std::function<bool(std::string_view)>& supported);

}  // namespace velkaris::libp2p
