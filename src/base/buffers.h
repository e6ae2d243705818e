// Large byte buffers kept for reuse. A transfer moves many blocks of up to
// 16 MiB through memory; a fresh buffer per block costs its page faults and
// the kernel's zeroing each time (the program gives buffers of a megabyte and
// more pages of their own, which go back to the system when freed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkaris::base {

// Buffers below this are not kept.
inline constexpr size_t kReusedBufferMin = 1 << 20;
// At most this many bytes wait for reuse.
inline constexpr size_t kReusedBytesMax = 64 << 20;

// A string of exactly `size` bytes with unspecified contents, from a kept
// buffer when one is large enough.
std::string TakeBuffer(size_t size);
// Keeps `buf` for a later TakeBuffer when it is large and there is room.
void GiveBuffer(std::string&& buf);
// Frees every kept buffer.
void DropBuffers();
// Bytes kept.
size_t KeptBufferBytes();
// How many times a kept buffer was taken so far: idle when it stops changing.
uint64_t BufferUses();

}  // namespace velkaris::base
