/*
 * Negotiates which protocol a stream will speak, by exchanging length-prefixed text lines.
 * MultistreamSelect proposes from a list and waits for each answer, and MultistreamHandle is its
 * counterpart on the responding side. MultistreamPropose and MultistreamAccepted split a single
 * proposal into a write and a later read, and must be used in that order.
 */
#include "libp2p/multistream.h"

#include "base/log.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {

namespace {
constexpr std::string_view kNa = "na";
// A peer that keeps proposing unknown protocols is not negotiating in good faith.
constexpr int kMaxProposals = 64;
}  // namespace

Bytes EncodeMultistreamMessage(std::string_view text) {
  Bytes out;
  // One byte for the newline and two for the length, enough for texts of up to 16382 bytes.
  out.reserve(text.size() + 3);
  // The length includes the newline: "na" is sent as 03 'n' 'a' 0A.
  AppendUvarint(out, text.size() + 1);
  Append(out, AsBytes(text));
  out.push_back('\n');
  return out;
}

Task<std::string> ReadMultistreamMessage(BufferedStream& s) {
  Bytes msg = co_await s.ReadLengthPrefixed(kMultistreamMaxMessage);
  // The emptiness test must come first, since back() on an empty buffer is undefined. A lone
  // newline is valid and yields an empty text.
  if (msg.empty() || msg.back() != '\n') ThrowProtocol("multistream: message without newline");
  co_return std::string(reinterpret_cast<const char*>(msg.data()), msg.size() - 1);
}

Task<std::string> MultistreamSelect(BufferedStream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) Throw(base::Error::New("multistream: nothing to propose"));
  Bytes first = EncodeMultistreamMessage(kMultistreamHeader);
  Append(first, EncodeMultistreamMessage(protocols[0]));
  co_await s.Write(first);
  std::string header = co_await ReadMultistreamMessage(s);
  if (header != kMultistreamHeader)
    ThrowProtocol("multistream: unexpected header " + base::Quote(header));
  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header; sending it again would put the answers
    // one step behind the proposals.
    if (i > 0) {
      Bytes next = EncodeMultistreamMessage(protocols[i]);
      co_await s.Write(next);
    }
    std::string answer = co_await ReadMultistreamMessage(s);
    if (answer == protocols[i]) co_return answer;
    if (answer != kNa) ThrowProtocol("multistream: unexpected answer " + base::Quote(answer));
  }
  Throw(base::Error::New("protocols not supported by peer", base::Kind::NotFound));
}

Task<void> MultistreamPropose(BufferedStream& s, std::string_view protocol) {
  Bytes first = EncodeMultistreamMessage(kMultistreamHeader);
  Append(first, EncodeMultistreamMessage(protocol));
  co_await s.Write(first);
}

Task<void> MultistreamAccepted(BufferedStream& s, std::string_view protocol) {
  std::string header = co_await ReadMultistreamMessage(s);
  if (header != kMultistreamHeader)
    ThrowProtocol("multistream: unexpected header " + base::Quote(header));
  // Both the header and the answer must be consumed here, or they would be read as the first bytes
  // of data.
  std::string answer = co_await ReadMultistreamMessage(s);
  if (answer == protocol) co_return;
  if (answer != kNa) ThrowProtocol("multistream: unexpected answer " + base::Quote(answer));
  Throw(base::Error::New("protocols not supported by peer", base::Kind::NotFound));
}

Task<std::string> MultistreamHandle(BufferedStream& s,
                                    const std::function<bool(std::string_view)>& supported) {
  std::string header = co_await ReadMultistreamMessage(s);
  if (header != kMultistreamHeader)
    ThrowProtocol("multistream: unexpected header " + base::Quote(header));
  // our header goes out with the first answer, saving a write
  Bytes out = EncodeMultistreamMessage(kMultistreamHeader);
  for (int round = 0; round < kMaxProposals; ++round) {
    std::string proposal = co_await ReadMultistreamMessage(s);
    bool ok = supported(proposal);
    Append(out, EncodeMultistreamMessage(ok ? std::string_view(proposal) : kNa));
    co_await s.Write(out);
    // Drops the header after the first answer, so that later rounds send the answer alone.
    out.clear();
    if (ok) co_return proposal;
  }
  ThrowProtocol("multistream: too many proposals");
}

}  // namespace velkaris::libp2p
