/*
 * Secures a stream with the Noise XX handshake as libp2p uses it, then carries data in encrypted,
 * length-prefixed frames. NoiseSecure exchanges three messages through NoiseHandshake, checks the
 * identity signature in the peer's payload, settles the stream muxer and gives the two ciphers
 * from Split to a NoiseStream. There, writes are sealed into one of two buffers and sent by a
 * detached coroutine, while another reads raw chunks ahead for the reader to decrypt. Both share a
 * Pipe with the stream and may outlive it. Each cipher counts its own nonces, so messages must be
 * sealed and opened strictly in order.
 */
#include "libp2p/noise.h"

// g++ 12 pairs asio's coroutine-frame allocator wrongly in the handshake coroutine
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/log.h"
#include "libp2p/protobuf.h"

namespace velkaris::libp2p {

namespace {

// Exactly 32 characters long, the size of the hash, so New copies it into h without hashing it.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";
using Key32 = std::array<uint8_t, 32>;

base::Error cryptoError(const char* step) {
  return base::Error::New(std::string("noise: ") + step, base::Kind::Protocol);
}

// Four zero bytes, then the counter in little-endian order: n = 258 gives 00 00 00 00 02 01 00 00
// 00 00 00 00.
void makeNonce(uint64_t n, uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

Key32 hmac(const Key32& key, std::span<const ByteView> parts) {
  // HMAC over a joined input; the inputs are a few dozen bytes
  Bytes joined;
  for (auto p : parts) Append(joined, p);
  Key32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), joined.data(), joined.size(),
       out.data(), &len);
  return out;
}

// The Noise HKDF with two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& ck, ByteView ikm) {
  // With temp = HMAC(ck, ikm), the outputs are HMAC(temp, 0x01) and HMAC(temp, o1 followed by
  // 0x02).
  const ByteView in1[] = {ikm};
  Key32 temp = hmac(ck, in1);
  const uint8_t one = 1, two = 2;
  const ByteView in2[] = {ByteView(&one, 1)};
  Key32 o1 = hmac(temp, in2);
  const ByteView in3[] = {ByteView(o1), ByteView(&two, 1)};
  Key32 o2 = hmac(temp, in3);
  return {o1, o2};
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An empty `raw` asks for a newly generated key, 32 bytes are taken as the private key, and any
// other length ends in the error below.
base::Result<Pkey> x25519Private(ByteView raw) {
  EVP_PKEY* k = nullptr;
  if (raw.empty()) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (!c) return base::Fail(cryptoError("x25519 keygen"));
    if (EVP_PKEY_keygen_init(c) <= 0 || EVP_PKEY_keygen(c, &k) <= 0) k = nullptr;
    EVP_PKEY_CTX_free(c);
  } else if (raw.size() == 32) {
    k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  }
  if (!k) return base::Fail(cryptoError("x25519 key"));
  return Pkey(k);
}

Key32 publicOf(EVP_PKEY* k) {
  Key32 pub{};
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
  return pub;
}

base::Result<Key32> dh(EVP_PKEY* priv, const Key32& remotePub) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remotePub.data(), 32));
  if (!peer) return base::Fail(cryptoError("bad x25519 public key"));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, nullptr);
  if (!c) return base::Fail(cryptoError("x25519"));
  Key32 out{};
  size_t len = out.size();
  // derive fails on a small-order point (all-zero secret), which ends the handshake
  bool ok = EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, peer.get()) > 0 &&
            EVP_PKEY_derive(c, out.data(), &len) > 0 && len == 32;
  EVP_PKEY_CTX_free(c);
  if (!ok) return base::Fail(cryptoError("x25519 agreement failed"));
  return out;
}

}  // namespace

// ---- cipher ----

NoiseCipher::NoiseCipher() = default;
NoiseCipher::~NoiseCipher() {
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
// The contexts change owner, so the source is emptied to keep its destructor from freeing them
// again. The nonce goes along with the key: restarting it under the same key would repeat nonces.
NoiseCipher::NoiseCipher(NoiseCipher&& o) noexcept
    : enc(o.enc), dec(o.dec), hasKey(o.hasKey), nonce(o.nonce) {
  o.enc = o.dec = nullptr;
  o.hasKey = false;
}
NoiseCipher& NoiseCipher::operator=(NoiseCipher&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    enc = o.enc;
    dec = o.dec;
    hasKey = o.hasKey;
    nonce = o.nonce;
    o.enc = o.dec = nullptr;
    o.hasKey = false;
  }
  return *this;
}

// The contexts are kept and only re-keyed. Resetting the nonce is sound only with a key not used
// before; in the handshake each mixKey supplies a new one.
void NoiseCipher::SetKey(const std::array<uint8_t, 32>& key) {
  if (!enc) enc = EVP_CIPHER_CTX_new();
  if (!dec) dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  hasKey = true;
  nonce = 0;
}

// Seals all pieces as one message and appends ciphertext and tag to `out`: pieces of 10 and 20
// bytes add 46 with the 16-byte tag. The pieces must not point into `out`, as the resize can move
// it. On failure `out` may stay enlarged, and the nonce is unchanged.
base::Status NoiseCipher::Encrypt(ByteView ad, std::span<const ByteView> pieces, Bytes& out) {
  if (nonce == UINT64_MAX) return base::Fail(cryptoError("nonce exhausted"));
  uint8_t iv[12];
  makeNonce(nonce, iv);
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  size_t at = out.size();
  out.resize(at + total + kNoiseTagLen);
  int len = 0;
  if (EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) <= 0)
    return base::Fail(cryptoError("encrypt"));
  if (!ad.empty() && EVP_EncryptUpdate(enc, nullptr, &len, ad.data(), static_cast<int>(ad.size())) <= 0)
    return base::Fail(cryptoError("encrypt"));
  uint8_t* dst = out.data() + at;
  for (auto p : pieces) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(enc, dst, &len, p.data(), static_cast<int>(p.size())) <= 0)
      return base::Fail(cryptoError("encrypt"));
    dst += len;
  }
  if (EVP_EncryptFinal_ex(enc, dst, &len) <= 0) return base::Fail(cryptoError("encrypt"));
  dst += len;
  if (EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen, dst) <= 0)
    return base::Fail(cryptoError("encrypt"));
  ++nonce;
  return base::Ok();
}

// The tag is the last 16 bytes, so 48 bytes in give 32 out at the start of `data`. The bytes are
// overwritten before the tag is checked; after a failure they may be unverified plaintext and must
// not be used.
base::Result<size_t> NoiseCipher::DecryptInPlace(ByteView ad, uint8_t* data, size_t len) {
  if (len < kNoiseTagLen) return base::Fail(cryptoError("message shorter than its tag"));
  if (nonce == UINT64_MAX) return base::Fail(cryptoError("nonce exhausted"));
  uint8_t iv[12];
  makeNonce(nonce, iv);
  size_t plainLen = len - kNoiseTagLen;
  int outLen = 0;
  bool ok = EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) > 0 &&
            (ad.empty() ||
             EVP_DecryptUpdate(dec, nullptr, &outLen, ad.data(), static_cast<int>(ad.size())) > 0) &&
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, kNoiseTagLen, data + plainLen) > 0 &&
            (plainLen == 0 ||
             EVP_DecryptUpdate(dec, data, &outLen, data, static_cast<int>(plainLen)) > 0);
  int finLen = 0;
  if (!ok || EVP_DecryptFinal_ex(dec, data + plainLen, &finLen) <= 0)
    return base::Fail(cryptoError("decryption failed"));
  ++nonce;
  return plainLen;
}

// ---- handshake ----

struct NoiseHandshake::Keys {
  Pkey localStatic;
  Pkey localEphemeral;
};

NoiseHandshake::~NoiseHandshake() = default;

base::Result<std::unique_ptr<NoiseHandshake>> NoiseHandshake::New(bool initiator,
                                                                   ByteView staticPrivate,
                                                                   ByteView ephemeralPrivate) {
  std::unique_ptr<NoiseHandshake> hs(new NoiseHandshake());
  hs->initiator = initiator;
  hs->keys = std::make_unique<Keys>();
  auto s = x25519Private(staticPrivate);
  if (!s) return base::Fail(s.error());
  auto e = x25519Private(ephemeralPrivate);
  if (!e) return base::Fail(e.error());
  hs->keys->localStatic = std::move(*s);
  hs->keys->localEphemeral = std::move(*e);
  hs->localStaticPub = publicOf(hs->keys->localStatic.get());
  std::memcpy(hs->h.data(), kProtocolName.data(), 32);
  hs->ck = hs->h;
  hs->mixHash({});  // the empty prologue
  return hs;
}

// h becomes SHA-256 of the old h followed by the data, so it stands for everything exchanged so
// far. Used as associated data of the next encryption, it makes decryption fail when the two sides
// saw different bytes.
void NoiseHandshake::mixHash(ByteView data) {
  Bytes joined(h.begin(), h.end());
  Append(joined, data);
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), h.data(), &len, EVP_sha256(), nullptr);
}

// Besides the chaining key this replaces the cipher key and sets its nonce to 0. It has no failing
// path, which is why the callers drop its status.
base::Status NoiseHandshake::mixKey(ByteView ikm) {
  auto [newCk, k] = hkdf2(ck, ikm);
  ck = newCk;
  cipher.SetKey(k);
  return base::Ok();
}

// Until the first mixKey there is no key and the bytes go out in clear. The order matters: the old
// h authenticates the message, then the bytes as sent are mixed in, just as decryptAndHash does on
// the other side.
base::Status NoiseHandshake::encryptAndHash(ByteView plain, Bytes& out) {
  size_t at = out.size();
  if (!cipher.HasKey()) {
    Append(out, plain);
  } else {
    const ByteView pieces[] = {plain};
    if (auto s = cipher.Encrypt(h, pieces, out); !s) return s;
  }
  mixHash(ByteView(out.data() + at, out.size() - at));
  return base::Ok();
}

base::Result<Bytes> NoiseHandshake::decryptAndHash(ByteView c) {
  // Decryption overwrites its input, so it works on a copy: mixHash needs the bytes as received.
  Bytes plain(c.begin(), c.end());
  if (cipher.HasKey()) {
    auto n = cipher.DecryptInPlace(h, plain.data(), plain.size());
    if (!n) return base::Fail(n.error());
    plain.resize(*n);
  }
  mixHash(c);
  return plain;
}

// The parity of `step` decides the turn: the initiator writes messages 0 and 2, the responder
// message 1. An error may leave h, ck and the cipher changed while `step` has not advanced, so a
// failed handshake cannot be retried and has to be dropped.
base::Result<Bytes> NoiseHandshake::WriteMessage(ByteView payload) {
  bool mine = (step % 2 == 0) == initiator;
  if (!mine || step >= 3) return base::Fail(cryptoError("handshake message out of turn"));
  Bytes out;
  if (step == 0) {  // -> e
    Key32 e = publicOf(keys->localEphemeral.get());
    Append(out, e);
    mixHash(e);
  } else if (step == 1) {  // <- e, ee, s, es
    Key32 e = publicOf(keys->localEphemeral.get());
    Append(out, e);
    mixHash(e);
    auto ee = dh(keys->localEphemeral.get(), remoteEphemeralPub);
    if (!ee) return base::Fail(ee.error());
    (void)mixKey(*ee);
    if (auto s = encryptAndHash(localStaticPub, out); !s) return base::Fail(s.error());
    auto es = dh(keys->localStatic.get(), remoteEphemeralPub);
    if (!es) return base::Fail(es.error());
    (void)mixKey(*es);
  } else {  // -> s, se
    if (auto s = encryptAndHash(localStaticPub, out); !s) return base::Fail(s.error());
    auto se = dh(keys->localStatic.get(), remoteEphemeralPub);
    if (!se) return base::Fail(se.error());
    (void)mixKey(*se);
  }
  // Message 0 has no key yet, so its payload would be readable on the wire; NoiseSecure passes an
  // empty one there.
  if (auto s = encryptAndHash(payload, out); !s) return base::Fail(s.error());
  if (out.size() > kNoiseMaxMessage) return base::Fail(cryptoError("handshake message too long"));
  ++step;
  return out;
}

// Mirrors WriteMessage token for token; the same order of hashing and key mixing keeps h, ck and
// the cipher equal on both sides. An error leaves the state half updated here too.
base::Result<Bytes> NoiseHandshake::ReadMessage(ByteView msg) {
  bool theirs = (step % 2 == 0) != initiator;
  if (!theirs || step >= 3) return base::Fail(cryptoError("handshake message out of turn"));
  size_t at = 0;
  auto take = [&](size_t n) -> std::optional<ByteView> {
    if (msg.size() - at < n) return std::nullopt;
    ByteView v = msg.subspan(at, n);
    at += n;
    return v;
  };
  if (step == 0) {  // -> e
    auto e = take(32);
    if (!e) return base::Fail(cryptoError("short handshake message"));
    std::memcpy(remoteEphemeralPub.data(), e->data(), 32);
    mixHash(*e);
  } else if (step == 1) {  // <- e, ee, s, es
    auto e = take(32);
    if (!e) return base::Fail(cryptoError("short handshake message"));
    std::memcpy(remoteEphemeralPub.data(), e->data(), 32);
    mixHash(*e);
    auto ee = dh(keys->localEphemeral.get(), remoteEphemeralPub);
    if (!ee) return base::Fail(ee.error());
    (void)mixKey(*ee);
    auto s = take(32 + kNoiseTagLen);
    if (!s) return base::Fail(cryptoError("short handshake message"));
    auto rs = decryptAndHash(*s);
    if (!rs) return base::Fail(rs.error());
    // 48 bytes were taken and a successful decryption strips 16, so rs holds exactly the 32 bytes
    // copied here.
    std::memcpy(remoteStaticPub.data(), rs->data(), 32);
    // The writer used its static key with our ephemeral one; the counterpart giving the same
    // secret is our ephemeral key with its static one.
    auto es = dh(keys->localEphemeral.get(), remoteStaticPub);
    if (!es) return base::Fail(es.error());
    (void)mixKey(*es);
  } else {  // -> s, se
    auto s = take(32 + kNoiseTagLen);
    if (!s) return base::Fail(cryptoError("short handshake message"));
    auto rs = decryptAndHash(*s);
    if (!rs) return base::Fail(rs.error());
    std::memcpy(remoteStaticPub.data(), rs->data(), 32);
    auto se = dh(keys->localEphemeral.get(), remoteStaticPub);
    if (!se) return base::Fail(se.error());
    (void)mixKey(*se);
  }
  auto payload = decryptAndHash(msg.subspan(at));
  if (!payload) return base::Fail(payload.error());
  ++step;
  return payload;
}

// To be called after the third message, when both sides hold the same ck. The first cipher of the
// pair is for sending and the second for receiving, so the responder gets them swapped.
std::pair<NoiseCipher, NoiseCipher> NoiseHandshake::Split() {
  auto [k1, k2] = hkdf2(ck, {});
  NoiseCipher c1, c2;
  c1.SetKey(k1);
  c2.SetKey(k2);
  // c1 carries initiator to responder
  if (initiator) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

// ---- payload ----

Bytes EncodeNoisePayload(const NoiseIdentityPayload& p) {
  ProtoWriter w;
  if (!p.identityKey.empty()) w.Bytes(1, p.identityKey);
  if (!p.identitySig.empty()) w.Bytes(2, p.identitySig);
  if (p.hasExtensions) {
    ProtoWriter ext;
    for (const auto& m : p.streamMuxers) ext.String(2, m);
    w.Bytes(4, ext.Data());
  }
  return w.Take();
}

// Unknown fields and other wire types are skipped. Of a repeated key or signature the last one
// wins, while muxers from several extension fields add up.
base::Result<NoiseIdentityPayload> DecodeNoisePayload(ByteView data) {
  NoiseIdentityPayload p;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("noise payload"));
    if (!*more) break;
    if (f.type != WireType::Len) continue;
    if (f.number == 1) p.identityKey.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.identitySig.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 4) {
      p.hasExtensions = true;
      ProtoReader er(f.bytes);
      ProtoField ef;
      for (;;) {
        auto emore = er.Next(ef);
        if (!emore) return base::Fail(emore.error().Wrap("noise extensions"));
        if (!*emore) break;
        if (ef.number == 2 && ef.type == WireType::Len)
          p.streamMuxers.emplace_back(AsText(ef.bytes));
      }
    }
  }
  return p;
}

// ---- frame reader ----

std::span<uint8_t> NoiseFrameReader::Space(size_t min) {
  // Room is made in the cheapest way that works: rewind when all is consumed, move the unread part
  // to the front, or grow. Each can overwrite or move bytes that earlier frames point to, so
  // plaintext views from Next must be used up before the next Space or Feed.
  if (pos == end) pos = end = 0;
  if (buf.size() - end < min) {
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    if (buf.size() - end < min) buf.resize(end + min);
  }
  return std::span<uint8_t>(buf.data() + end, buf.size() - end);
}

void NoiseFrameReader::Feed(ByteView raw) {
  auto space = Space(raw.size());
  std::memcpy(space.data(), raw.data(), raw.size());
  Commit(raw.size());
}

// A frame is a two-byte big-endian length and that many bytes of ciphertext and tag: 01 10 means
// 272, so 274 bytes must be buffered. Until then `pos` stays put and the partial frame is tried
// again after the next Feed.
NoiseFrameReader::Status NoiseFrameReader::Next(ByteView& plain, std::string& why) {
  if (end - pos < 2) return Status::NeedMore;
  size_t len = (size_t{buf[pos]} << 8) | buf[pos + 1];
  if (end - pos < 2 + len) return Status::NeedMore;
  uint8_t* msg = buf.data() + pos + 2;
  pos += 2 + len;
  auto n = cipher.DecryptInPlace({}, msg, len);
  if (!n) {
    why = n.error().Text();
    return Status::Bad;
  }
  plain = ByteView(msg, *n);
  return Status::Frame;
}

// ---- stream ----

namespace {
// Batches smaller than this are sealed or opened on the io thread: a hop to the
// crypto thread costs more than it saves.
constexpr size_t kOffloadBytes = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
// A connection starts reading in small chunks and moves up to kReadChunk once
// reads fill them: an idle connection (a relay holds one per reservation)
// then keeps kilobytes, not a quarter MiB, filled in.
constexpr size_t kFirstReadChunk = 16 * 1024;
// Raw bytes read ahead of the reader; beyond this the socket is left to fill.
constexpr size_t kMaxReadAhead = 4 * 1024 * 1024;
}  // namespace

// State shared by NoiseStream and its two detached coroutines, which hold it by shared_ptr: the
// lower stream and the buffers live until the last operation on them has ended, even when the
// NoiseStream is gone.
struct NoiseStream::Pipe {
  Pipe(std::unique_ptr<BufferedStream> l, const Executor& ex, ConnMemory m)
      : lower(std::move(l)), wrote(ex), arrived(ex), taken(ex), memory(std::move(m)) {}
  ~Pipe() { memory.Release(reserved); }
  std::unique_ptr<BufferedStream> lower;
  bool closed = false;
  // writes: one batch in flight while the next is sealed
  Bytes out[2];
  int next = 0;
  bool writing = false;
  std::exception_ptr writeErr;
  Signal wrote;
  // reads: raw chunks read ahead of the reader, and emptied ones for reuse
  std::deque<Bytes> raw;
  std::deque<size_t> rawLen;  // bytes used in each raw chunk
  std::vector<Bytes> spare;
  size_t rawBytes = 0;
  size_t chunkSize = kFirstReadChunk;
  bool reading = false;
  bool eof = false;
  std::exception_ptr readErr;
  Signal arrived;
  Signal taken;
  ConnMemory memory;
  int64_t reserved = 0;  // of `memory`, for raw chunks beyond the first

  // Room for one more chunk read ahead: the first is always allowed (the reader
  // must get something to take), the rest are the connection's memory.
  bool roomFor(size_t chunk) {
    // Reserving at least 1 MiB at a time keeps the calls few: with 100,000 bytes waiting, a chunk
    // of 262,144 and nothing reserved, 1,048,576 bytes are reserved and the next chunks fit in
    // them. Without `memory` this sets no limit.
    if (!memory || rawBytes == 0) return true;
    const auto need = static_cast<int64_t>(rawBytes + chunk);
    if (need <= reserved) return true;
    const int64_t more = std::max<int64_t>(need - reserved, kReserveStep);
    if (!memory.Reserve(more)) return false;
    reserved += more;
    return true;
  }
  void tookAll() {
    memory.Release(reserved);
    reserved = 0;
  }
  static constexpr int64_t kReserveStep = 1024 * 1024;
};

namespace {

// Runs detached, so an exception has nobody to catch it and is stored for the next WriteV or
// CloseWrite to throw.
Task<void> writeOut(std::shared_ptr<NoiseStream::Pipe> p, int idx) {
  try {
    co_await p->lower->Write(p->out[idx]);
  } catch (...) {
    p->writeErr = std::current_exception();
  }
  if (p->out[idx].capacity() > 8 * 1024 * 1024) Bytes().swap(p->out[idx]);
  p->writing = false;
  p->wrote.Notify();
}

// Loops on its own until end, error or close. Each of these exits clears `reading` and notifies,
// so a reader waiting on `arrived` wakes and finds the reason.
Task<void> readAhead(std::shared_ptr<NoiseStream::Pipe> p) {
  try {
    while (!p->closed) {
      // ready() resets rawBytes to 0 when it takes the chunks and then notifies `taken`, after
      // which both conditions let the loop go on.
      if (p->rawBytes >= kMaxReadAhead || !p->roomFor(p->chunkSize)) {
        co_await p->taken.Wait();
        continue;
      }
      Bytes chunk;
      if (!p->spare.empty()) {
        chunk = std::move(p->spare.back());
        p->spare.pop_back();
      }
      // a reused chunk keeps its size: no zero-filling per read
      if (chunk.size() < p->chunkSize) chunk.resize(p->chunkSize);
      size_t n = co_await p->lower->ReadSome(chunk);
      if (n == 0) {
        p->eof = true;
        break;
      }
      // A read that fills its chunk suggests that more is waiting: the size goes from 16 to 64 to
      // 256 KiB and does not shrink again.
      if (n == chunk.size() && p->chunkSize < kReadChunk) p->chunkSize = std::min(kReadChunk, p->chunkSize * 4);
      p->rawBytes += n;
      p->raw.push_back(std::move(chunk));
      p->rawLen.push_back(n);
      p->arrived.Notify();
    }
  } catch (...) {
    p->readErr = std::current_exception();
  }
  p->reading = false;
  p->arrived.Notify();
}

}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<BufferedStream> lower, NoiseCipher send, NoiseCipher recv,
                         const Executor& io, std::optional<Executor> crypto, ConnMemory memory)
    : pipe(std::make_shared<Pipe>(std::move(lower), io, std::move(memory))),
      crypto(std::move(crypto)),
      send(std::move(send)),
      reader(std::move(recv)) {}

NoiseStream::~NoiseStream() { Close(); }

// Each frame is its length, the ciphertext and the tag: 100 bytes of input give the prefix 00 74
// (116) and 118 bytes in all. Small parts are gathered into one frame and large ones split; empty
// input gives no frame. Throws when encryption fails.
void NoiseStream::seal(std::span<const ByteView> parts, Bytes& out) {
  // cut the pieces into frames of at most kNoiseMaxPlaintext bytes
  std::vector<ByteView> frame;
  size_t frameLen = 0;
  auto flush = [&]() {
    size_t at = out.size();
    out.resize(at + 2);
    size_t msgLen = frameLen + kNoiseTagLen;
    out[at] = static_cast<uint8_t>(msgLen >> 8);
    out[at + 1] = static_cast<uint8_t>(msgLen);
    if (auto s = send.Encrypt({}, frame, out); !s) Throw(s.error());
    frame.clear();
    frameLen = 0;
  };
  for (ByteView p : parts) {
    while (!p.empty()) {
      size_t n = std::min(p.size(), kNoiseMaxPlaintext - frameLen);
      frame.push_back(p.first(n));
      frameLen += n;
      p = p.subspan(n);
      if (frameLen == kNoiseMaxPlaintext) flush();
    }
  }
  if (frameLen > 0) flush();
}

// All chunks are fed before the first frame is opened, because a later Feed could move the buffer
// under views already in `frames`. For the same reason `frames` must be empty on entry, as ready()
// sees to.
bool NoiseStream::open(std::deque<Bytes>& chunks, std::deque<size_t>& lens, std::string& why) {
  for (size_t i = 0; i < chunks.size(); ++i) reader.Feed(ByteView(chunks[i]).first(lens[i]));
  for (;;) {
    ByteView plain;
    auto st = reader.Next(plain, why);
    if (st == NoiseFrameReader::Status::NeedMore) return true;
    if (st == NoiseFrameReader::Status::Bad) return false;
    if (!plain.empty()) frames.push_back(plain);
  }
}

// Makes sure `frames` has something to hand out; false means the stream ended between frames.
// Chunks already received are opened before an error, end or close is looked at, so data that came
// in first is still delivered. Calls must not overlap, as they share one reader and its nonce
// count.
Task<bool> NoiseStream::ready() {
  auto p = pipe;
  for (;;) {
    if (!frames.empty()) co_return true;
    if (!p->raw.empty()) {
      std::deque<Bytes> chunks;
      std::deque<size_t> lens;
      // Taking the chunks into locals lets readAhead queue new ones while these are decrypted on
      // the crypto executor.
      chunks.swap(p->raw);
      lens.swap(p->rawLen);
      size_t bytes = p->rawBytes;
      p->rawBytes = 0;
      p->tookAll();
      p->taken.Notify();
      std::string why;
      bool ok = true;
      if (crypto && bytes >= kOffloadBytes) {
        // The job refers to locals of this coroutine, which stay alive because it is suspended
        // until the job is done.
        auto job = [this, &chunks, &lens, &why, &ok]() -> Task<void> {
          ok = open(chunks, lens, why);
          co_return;
        };
        co_await asio::co_spawn(*crypto, job, asio::use_awaitable);
      } else {
        ok = open(chunks, lens, why);
      }
      if (!ok) ThrowProtocol(why);
      for (auto& c : chunks)
        if (p->spare.size() < 4) p->spare.push_back(std::move(c));
      continue;
    }
    if (p->readErr) std::rethrow_exception(p->readErr);
    if (p->eof) {
      if (reader.Partial()) ThrowClosed("connection ended inside a noise frame");
      co_return false;
    }
    if (p->closed) ThrowClosed("connection closed");
    if (!p->reading) {
      p->reading = true;
      // the reader may run inline up to its first wait and deliver bytes the
      // handshake left buffered: look again before waiting
      auto exec = co_await asio::this_coro::executor;
      asio::co_spawn(exec, readAhead(p), asio::detached);
      continue;
    }
    co_await p->arrived.Wait();
  }
}

// Hands out a frame in pieces as the caller's buffer allows: a 100-byte frame read through 40
// bytes gives 40, 40 and 20. A result of 0 means the end, or an empty `buf`.
Task<size_t> NoiseStream::ReadSome(std::span<uint8_t> buf) {
  if (!co_await ready()) co_return 0;
  ByteView& f = frames.front();
  size_t n = std::min(buf.size(), f.size());
  std::memcpy(buf.data(), f.data(), n);
  f = f.subspan(n);
  if (f.empty()) frames.pop_front();
  co_return n;
}

// Saves the copy: the view points into the reader's buffer and holds only until a later read opens
// new chunks.
Task<ByteView> NoiseStream::ReadView() {
  if (!co_await ready()) co_return ByteView();
  ByteView f = frames.front();
  frames.pop_front();
  co_return f;
}

Task<void> NoiseStream::Write(ByteView data) {
  const ByteView parts[] = {data};
  co_await WriteV(parts);
}

// Returns once the batch is sealed and handed to writeOut, not when it is sent, so the caller may
// reuse its data but learns of a failed send only from a later call. Calls must not overlap: two
// would seal into the same buffer.
Task<void> NoiseStream::WriteV(std::span<const ByteView> parts) {
  auto p = pipe;
  if (p->writeErr) std::rethrow_exception(p->writeErr);
  if (p->closed) ThrowClosed("connection closed");
  // the batch in flight uses the other buffer
  Bytes& out = p->out[p->next];
  out.clear();
  size_t total = 0;
  for (auto part : parts) total += part.size();
  if (crypto && total >= kOffloadBytes) {
    auto job = [this, parts, &out]() -> Task<void> {
      seal(parts, out);
      co_return;
    };
    co_await asio::co_spawn(*crypto, job, asio::use_awaitable);
  } else {
    seal(parts, out);
  }
  while (p->writing) co_await p->wrote.Wait();
  // The batch waited for may have failed; sending after it would leave a gap in the peer's nonce
  // sequence.
  if (p->writeErr) std::rethrow_exception(p->writeErr);
  if (out.empty()) co_return;
  // Set before the spawn: writeOut may run inline to its end, and its clearing of `writing` would
  // then be undone.
  p->writing = true;
  int idx = p->next;
  p->next ^= 1;
  auto exec = co_await asio::this_coro::executor;
  asio::co_spawn(exec, writeOut(p, idx), asio::detached);
}

// Waits for the batch in flight, since closing the write side below it first could cut it off.
Task<void> NoiseStream::CloseWrite() {
  auto p = pipe;
  while (p->writing) co_await p->wrote.Wait();
  if (p->writeErr) std::rethrow_exception(p->writeErr);
  co_await p->lower->CloseWrite();
}

// Waiters are woken so that they see `closed`. The lower stream is closed but not destroyed, as a
// coroutine may still be inside one of its calls.
void NoiseStream::Close() {
  if (pipe->closed) return;
  pipe->closed = true;
  pipe->lower->Close();
  pipe->arrived.Notify();
  pipe->taken.Notify();
  pipe->wrote.Notify();
}

// ---- handshake over a stream ----

namespace {

Task<Bytes> readHandshakeMessage(BufferedStream& s) {
  Bytes len = co_await s.ReadExact(2);
  size_t n = (size_t{len[0]} << 8) | len[1];
  co_return co_await s.ReadExact(n);
}

Task<void> writeHandshakeMessage(BufferedStream& s, const Bytes& msg) {
  Bytes framed;
  framed.reserve(msg.size() + 2);
  framed.push_back(static_cast<uint8_t>(msg.size() >> 8));
  framed.push_back(static_cast<uint8_t>(msg.size()));
  Append(framed, msg);
  co_await s.Write(framed);
}

// The signature covers a fixed prefix and our Noise static key, which ties the key used in this
// handshake to the long-term identity.
Bytes signedPayload(const KeyPair& identity, const NoiseHandshake& hs,
                    const std::vector<std::string>& muxers) {
  Bytes toSign(kSigPrefix.begin(), kSigPrefix.end());
  Append(toSign, hs.LocalStatic());
  auto sig = identity.Sign(toSign);
  NoiseIdentityPayload p;
  p.identityKey = identity.Public().Marshal();
  p.identitySig.assign(sig.begin(), sig.end());
  p.hasExtensions = !muxers.empty();
  p.streamMuxers = muxers;
  return EncodeNoisePayload(p);
}

struct Verified {
  PublicKey key;
  PeerId peer;
  NoiseIdentityPayload payload;
};

// `hs` must already have read the message that carried this payload, because the signature is
// checked against the remote static key learned from it. The peer id is computed from the received
// public key, so it can be compared with an expected one.
Verified verifyPayload(const Bytes& raw, const NoiseHandshake& hs) {
  auto p = DecodeNoisePayload(raw);
  if (!p) Throw(p.error().WithKind(base::Kind::Protocol));
  auto key = PublicKey::Unmarshal(p->identityKey);
  if (!key) Throw(key.error().Wrap("noise: identity key").WithKind(base::Kind::Protocol));
  Bytes signedMsg(kSigPrefix.begin(), kSigPrefix.end());
  Append(signedMsg, hs.RemoteStatic());
  if (!key->Verify(signedMsg, p->identitySig)) ThrowProtocol("noise: bad identity signature");
  return Verified{*key, PeerId::FromPublicKey(*key), std::move(*p)};
}

}  // namespace

// Returns a ready stream or throws. `identity`, `expected` and `muxers` are references and must
// live until the coroutine ends.
Task<SecureResult> NoiseSecure(std::unique_ptr<BufferedStream> lower, bool initiator,
                               const KeyPair& identity, const PeerId& expected,
                               const std::vector<std::string>& muxers,
                               std::optional<Executor> crypto, ConnMemory memory) {
  auto hsr = NoiseHandshake::New(initiator);
  if (!hsr) Throw(hsr.error());
  NoiseHandshake& hs = **hsr;
  Verified remote;
  std::vector<std::string> initiatorMuxers, responderMuxers;
  bool bothListed = false;
  if (initiator) {
    auto m1 = hs.WriteMessage({});
    if (!m1) Throw(m1.error());
    co_await writeHandshakeMessage(*lower, *m1);
    Bytes m2 = co_await readHandshakeMessage(*lower);
    auto p2 = hs.ReadMessage(m2);
    if (!p2) Throw(p2.error());
    remote = verifyPayload(*p2, hs);
    // Checked before the third message, so that a wrong peer does not get our identity. An empty
    // `expected` accepts whoever answers.
    if (!expected.Empty() && remote.peer != expected)
      ThrowProtocol("noise: peer id mismatch: expected " + expected.ToString() + ", got " +
                    remote.peer.ToString());
    auto m3 = hs.WriteMessage(signedPayload(identity, hs, muxers));
    if (!m3) Throw(m3.error());
    co_await writeHandshakeMessage(*lower, *m3);
    initiatorMuxers = muxers;
    responderMuxers = remote.payload.streamMuxers;
    bothListed = !muxers.empty() && remote.payload.hasExtensions && !responderMuxers.empty();
  } else {
    Bytes m1 = co_await readHandshakeMessage(*lower);
    auto p1 = hs.ReadMessage(m1);
    if (!p1) Throw(p1.error());
    auto m2 = hs.WriteMessage(signedPayload(identity, hs, muxers));
    if (!m2) Throw(m2.error());
    co_await writeHandshakeMessage(*lower, *m2);
    Bytes m3 = co_await readHandshakeMessage(*lower);
    auto p3 = hs.ReadMessage(m3);
    if (!p3) Throw(p3.error());
    remote = verifyPayload(*p3, hs);
    initiatorMuxers = remote.payload.streamMuxers;
    responderMuxers = muxers;
    bothListed = !muxers.empty() && remote.payload.hasExtensions && !initiatorMuxers.empty();
  }
  SecureResult result;
  if (bothListed) {
    // The initiator's order decides, so both sides pick alike: a, b against b, a gives a. When
    // either side listed nothing, this is skipped and `muxer` stays unset.
    for (const auto& m : initiatorMuxers) {
      if (std::find(responderMuxers.begin(), responderMuxers.end(), m) != responderMuxers.end()) {
        result.muxer = m;
        break;
      }
    }
    if (!result.muxer) ThrowProtocol("noise: no stream muxer in common");
  }
  std::pair<NoiseCipher, NoiseCipher> ciphers = hs.Split();
  result.remoteKey = remote.key;
  result.remotePeer = remote.peer;
  auto exec = co_await asio::this_coro::executor;
  result.stream = std::make_unique<NoiseStream>(std::move(lower), std::move(ciphers.first),
                                                std::move(ciphers.second), exec, std::move(crypto),
                                                std::move(memory));
  co_return result;
}

}  // namespace velkaris::libp2p
