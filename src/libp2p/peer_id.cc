/*
 * Builds, checks and prints peer IDs, which are held as multihash bytes: a varint code, a varint
 * length, then the inlined key or its digest. Parse strips the text encoding and any CID header,
 * then hands the bytes to FromBytes, which does the structural checks. ExtractPublicKey relies on
 * those checks having been made.
 */
#include "libp2p/peer_id.h"

#include "libp2p/multibase.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {

namespace {

constexpr uint64_t kIdentityHash = 0x00;
constexpr uint64_t kSha256Hash = 0x12;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
constexpr size_t kMaxInlineKey = 42;

base::Error idError(std::string text) {
  return base::Error::New("peer id: " + std::move(text), base::Kind::Protocol);
}

}  // namespace

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  Bytes serialised = key.Marshal();
  PeerId id;
  // A 36-byte serialised key is inlined as 00 24 plus the key, 38 bytes in all; one of 43 bytes
  // becomes 12 20 plus a 32-byte digest.
  if (serialised.size() <= kMaxInlineKey) {
    AppendUvarint(id.mh, kIdentityHash);
    AppendUvarint(id.mh, serialised.size());
    Append(id.mh, serialised);
  } else {
    auto digest = Sha256(serialised);
    AppendUvarint(id.mh, kSha256Hash);
    AppendUvarint(id.mh, digest.size());
    Append(id.mh, digest);
  }
  return id;
}

base::Result<PeerId> PeerId::FromBytes(ByteView multihash) {
  auto code = DecodeUvarint(multihash);
  if (code.status != VarintStatus::Ok) return base::Fail(idError("bad multihash code"));
  auto len = DecodeUvarint(multihash.subspan(code.length));
  if (len.status != VarintStatus::Ok) return base::Fail(idError("bad multihash length"));
  size_t head = code.length + len.length;
  // Both varints were read from this input, so the subtraction cannot wrap. Demanding equality
  // rejects trailing bytes as well as truncation.
  if (len.value != multihash.size() - head) return base::Fail(idError("multihash length mismatch"));
  if (code.value == kIdentityHash) {
    if (len.value == 0 || len.value > kMaxInlineKey) return base::Fail(idError("bad inline key size"));
  } else if (code.value == kSha256Hash) {
    if (len.value != 32) return base::Fail(idError("bad sha256 digest size"));
  } else {
    return base::Fail(idError("unsupported multihash"));
  }
  PeerId id;
  id.mh.assign(multihash.begin(), multihash.end());
  return id;
}

base::Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return base::Fail(idError("empty"));
  // Bare base58 has no multibase prefix, so it must be recognised first: a leading zero byte
  // encodes as '1', and the sha2-256 head 12 20 as "Qm".
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto raw = Base58Decode(text);
    if (!raw) return base::Fail(idError("bad base58"));
    return FromBytes(*raw);
  }
  auto cid = MultibaseDecode(text);
  if (!cid) return base::Fail(idError("neither base58 nor a known multibase"));
  // A view into `cid`, which has to outlive it; FromBytes copies what it keeps.
  ByteView rest = *cid;
  auto version = DecodeUvarint(rest);
  if (version.status != VarintStatus::Ok || version.value != 1) {
    return base::Fail(idError("not a CIDv1"));
  }
  rest = rest.subspan(version.length);
  auto codec = DecodeUvarint(rest);
  if (codec.status != VarintStatus::Ok || codec.value != kLibp2pKeyCodec) {
    return base::Fail(idError("CID codec is not libp2p-key"));
  }
  return FromBytes(rest.subspan(codec.length));
}

std::string PeerId::ToString() const { return Base58Encode(mh); }

std::string PeerId::ToCid() const {
  Bytes cid;
  AppendUvarint(cid, 1);
  AppendUvarint(cid, kLibp2pKeyCodec);
  Append(cid, mh);
  return "b" + Base32Encode(cid);
}

base::Result<PublicKey> PeerId::ExtractPublicKey() const {
  if (mh.empty() || mh[0] != kIdentityHash) {
    return base::Fail(idError("public key not inlined in this id"));
  }
  // Code 0 takes one byte, hence the offset of 1. The length was valid when `mh` was filled, so
  // its status is not checked again.
  auto len = DecodeUvarint(ByteView(mh).subspan(1));
  return PublicKey::Unmarshal(ByteView(mh).subspan(1 + len.length));
}

}  // namespace velkaris::libp2p
