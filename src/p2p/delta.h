// Rebuilding a changed block from the bytes a device already holds at its place:
// the holder signs its bytes window by window (a rolling weak checksum and the
// first 8 bytes of SHA-256), the device with the new block finds those windows
// in it and answers with copy instructions and the bytes it found nowhere.
// Nothing here is trusted: every length in signatures and instructions is
// checked against the sizes both sides agreed on, and the caller compares the
// rebuilt block with its hash before using it.
//
// Signatures: per full window of the base, 4 bytes weak checksum then 8 bytes
// strong hash (big-endian); a shorter tail is not signed.
// Instructions, one after another:
//   0x00, u32 window index, u32 count   copy `count` windows of the base from there
//   0x01, u32 n, n bytes                 literal bytes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::p2p::delta {

// 2 KiB windows: a 16 MiB base signs in 96 KiB, and a change costs at most
// about two windows of literal bytes beyond itself.
inline constexpr uint32_t kWindow = 2048;
inline constexpr uint32_t kMinWindow = 512;
inline constexpr uint32_t kMaxWindow = 64 * 1024;
inline constexpr size_t kSignatureSize = 12;

// Bases and targets are blocks: at most this large.
inline constexpr int64_t kMaxSize = 16 * 1024 * 1024;

// The signatures of base.
std::string Sign(std::string_view base, uint32_t window);

// The instructions that turn the signed base (baseSize bytes) into target.
// Fails when the signature list does not fit baseSize and window.
base::Result<std::string> Diff(std::string_view signatures, uint32_t window, int64_t baseSize,
                               std::string_view target);

// Applies instructions to base; the result must be exactly targetSize bytes.
// Fails on any instruction outside the base, a literal past the end of the
// input, or a wrong size; never reads or allocates beyond targetSize.
base::Result<std::string> Apply(std::string_view base, uint32_t window, std::string_view instructions,
                                int64_t targetSize);

// Whether a window size sent by a peer is one this side works with.
inline bool ValidWindow(uint32_t w) { return w >= kMinWindow && w <= kMaxWindow; }

}  // namespace velkaris::p2p::delta
