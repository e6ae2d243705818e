#include <malloc.h>

#include <cstdlib>

#include "app/app.h"

int main() {
  // Transfers run on many pool threads; with an arena per thread, the small
  // buffers of thousands of files freed on other threads' heaps kept hundreds
  // of MiB resident. Two arenas cost little speed. The environment still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
  return velkaris::app::Run();
}
