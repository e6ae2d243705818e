// The Noise XX secure channel ("/noise"), Noise_XX_25519_ChaChaPoly_SHA256 with an
// empty prologue. Every handshake and transport message travels as
// <2-byte big-endian length><message>, so a message is at most 65535 bytes and a
// transport frame carries at most 65519 bytes of plaintext.
//
// Handshake:
//   -> e                      (empty payload)
//   <- e, ee, s, es           payload: responder's identity
//   -> s, se                  payload: initiator's identity
// The identity payload is a NoiseHandshakePayload protobuf: the libp2p public key,
// its signature over "noise-libp2p-static-key:" + the sender's X25519 static key,
// and extensions listing the stream muxers the sender offers. When both sides
// listed muxers the first of the initiator's that the responder offers is used
// without another round of multistream-select.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto.h"
#include "libp2p/io.h"
#include "libp2p/rcmgr.h"
#include "libp2p/peer_id.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace velkaris::libp2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr size_t kNoiseMaxMessage = 65535;
inline constexpr size_t kNoiseTagLen = 16;
inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagLen;

// One direction's ChaCha20-Poly1305 state: the key and a counter that becomes the
// nonce (4 zero bytes, then the counter little-endian). Never reuses a nonce: it
// refuses to go on once the counter is exhausted.
class NoiseCipher {
 public:
  NoiseCipher();
  ~NoiseCipher();
  NoiseCipher(NoiseCipher&& o) noexcept;
  NoiseCipher& operator=(NoiseCipher&& o) noexcept;
  NoiseCipher(const NoiseCipher&) = delete;
  NoiseCipher& operator=(const NoiseCipher&) = delete;

  void SetKey(const std::array<uint8_t, 32>& key);
  bool HasKey() const { return hasKey; }
  uint64_t Nonce() const { return nonce; }
  void SetNonceForTest(uint64_t n) { nonce = n; }

  // Appends ciphertext and tag of the concatenated pieces to `out`.
  base::Status Encrypt(ByteView ad, std::span<const ByteView> pieces, Bytes& out);
  // Decrypts `len` bytes at `data` (ciphertext then tag) in place; returns the
  // plaintext length. Fails on a bad tag or a message shorter than the tag.
  base::Result<size_t> DecryptInPlace(ByteView ad, uint8_t* data, size_t len);

 private:
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  bool hasKey = false;
  uint64_t nonce = 0;
};

// The XX handshake state machine, without I/O.
class NoiseHandshake {
 public:
  // `staticPrivate` is the X25519 private key; empty means generate one.
  // `ephemeralPrivate` is only for tests that replay fixed messages.
  static base::Result<std::unique_ptr<NoiseHandshake>> New(
      bool initiator, ByteView staticPrivate = {}, ByteView ephemeralPrivate = {});
  ~NoiseHandshake();

  // The next handshake message carrying `payload`, without the length prefix.
  base::Result<Bytes> WriteMessage(ByteView payload);
  // Processes the peer's next message and returns its payload.
  base::Result<Bytes> ReadMessage(ByteView message);
  bool Finished() const { return step >= 3; }

  const std::array<uint8_t, 32>& LocalStatic() const { return localStaticPub; }
  const std::array<uint8_t, 32>& RemoteStatic() const { return remoteStaticPub; }
  const std::array<uint8_t, 32>& HandshakeHash() const { return h; }

  // After the last message: the cipher for sending and the one for receiving.
  std::pair<NoiseCipher, NoiseCipher> Split();

  struct Keys;

 private:
  NoiseHandshake() = default;
  void mixHash(ByteView data);
  base::Status mixKey(ByteView ikm);
  base::Status encryptAndHash(ByteView plain, Bytes& out);
  base::Result<Bytes> decryptAndHash(ByteView cipher);

  bool initiator = false;
  int step = 0;  // messages processed so far
  std::array<uint8_t, 32> ck{};
  std::array<uint8_t, 32> h{};
  NoiseCipher cipher;
  std::unique_ptr<Keys> keys;
  std::array<uint8_t, 32> localStaticPub{};
  std::array<uint8_t, 32> remoteStaticPub{};
  std::array<uint8_t, 32> remoteEphemeralPub{};
};

// The libp2p identity payload of the handshake.
struct NoiseIdentityPayload {
  Bytes identityKey;  // serialised PublicKey
  Bytes identitySig;
  bool hasExtensions = false;
  std::vector<std::string> streamMuxers;
};
Bytes EncodeNoisePayload(const NoiseIdentityPayload& p);
base::Result<NoiseIdentityPayload> DecodeNoisePayload(ByteView data);

// Splits transport frames out of a byte stream and decrypts them, so that reading
// and fuzzing share one path. Feed() appends raw bytes; Next() yields each frame's
// plaintext in turn.
class NoiseFrameReader {
 public:
  explicit NoiseFrameReader(NoiseCipher recv) : cipher(std::move(recv)) {}
  // Room for at least `min` more raw bytes; write into it and call Commit.
  std::span<uint8_t> Space(size_t min);
  void Commit(size_t n) { end += n; }
  void Feed(ByteView raw);
  enum class Status { Frame, NeedMore, Bad };
  // On Frame, `plain` views the decrypted bytes, valid until the next call.
  Status Next(ByteView& plain, std::string& why);
  bool Partial() const { return end > pos; }

 private:
  NoiseCipher cipher;
  Bytes buf;
  size_t pos = 0;
  size_t end = 0;
};

// The secured channel over `lower`; reads and writes whole frames below. With a
// crypto executor, large batches are sealed and opened there while the io thread
// goes on moving the previous or next batch through the socket.
class NoiseStream : public ByteStream {
 public:
  // Raw bytes read ahead of the reader, beyond one chunk, are reserved in
  // `memory` (the connection's); refused, the socket is left to fill until the
  // reader has taken what is read.
  NoiseStream(std::unique_ptr<BufferedStream> lower, NoiseCipher send, NoiseCipher recv,
              const Executor& io, std::optional<Executor> crypto = std::nullopt, ConnMemory memory = {});
  ~NoiseStream() override;
  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  bool CanLendViews() const override { return true; }
  Task<ByteView> ReadView() override;
  Task<void> Write(ByteView data) override;
  Task<void> WriteV(std::span<const ByteView> parts) override;
  Task<void> CloseWrite() override;
  void Close() override;

  struct Pipe;

 private:
  void seal(std::span<const ByteView> parts, Bytes& out);
  // Feeds the raw chunks and opens every complete frame; false on a bad frame.
  bool open(std::deque<Bytes>& chunks, std::deque<size_t>& lens, std::string& why);
  // Waits until opened plaintext is at hand; false at the end of the stream.
  Task<bool> ready();

  std::shared_ptr<Pipe> pipe;
  std::optional<Executor> crypto;
  NoiseCipher send;
  NoiseFrameReader reader;
  std::deque<ByteView> frames;  // opened plaintext not yet handed out
};

struct SecureResult {
  std::unique_ptr<ByteStream> stream;
  PublicKey remoteKey;
  PeerId remotePeer;
  // Set when both sides offered muxers inside the handshake.
  std::optional<std::string> muxer;
};

// Runs the handshake over `lower` (which may hold bytes already read) and returns
// the channel. As initiator, `expected` (when not empty) must be the responder's
// peer ID. `muxers` are offered in the handshake, in order of preference.
Task<SecureResult> NoiseSecure(std::unique_ptr<BufferedStream> lower, bool initiator,
                               const KeyPair& identity, const PeerId& expected,
                               const std::vector<std::string>& muxers,
                               std::optional<Executor> crypto = std::nullopt, ConnMemory memory = {});

}  // namespace velkaris::libp2p
