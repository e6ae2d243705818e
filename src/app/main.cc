#include <malloc.h>

#include <cstdlib>

#include "app/app.h"

int main() {
  // Transfers run on many pool threads; with an arena per thread, the small
  // buffers of thousands of files freed on other threads' heaps kept hundreds
  // of MiB resident. Two arenas cost little speed. The environment still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
  // Buffers of a megabyte and more (a folder's encoded index, a peer's list,
  // a plan) get pages of their own that go back when freed. glibc otherwise
  // raises this bound to the largest buffer freed so far, and such buffers
  // then came from the heap, where the small allocations that followed pinned
  // their pages.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return velkaris::app::Run();
}
