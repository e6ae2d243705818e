#ifdef __linux__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/cli.h"

namespace {

// A version or help that never reached its reader (a full disk, a closed pipe)
// is a failure, not a success.
int written(std::FILE* f) { return std::fflush(f) == 0 && !std::ferror(f) ? 0 : 1; }

}  // namespace

int main(int argc, char** argv) {
  // Before the instance lock, the log or any thread: asking for the version or
  // the help, or a mistyped option, must not start the program.
  const auto cl = velkaris::app::ParseCommandLine(argc, argv);
  switch (cl.action) {
    case velkaris::app::CommandAction::Version:
      std::printf("%s\n", velkaris::app::VersionLine().c_str());
      return written(stdout);
    case velkaris::app::CommandAction::Help:
      std::fputs(velkaris::app::UsageText().c_str(), stdout);
      return written(stdout);
    case velkaris::app::CommandAction::Refuse:
      std::fprintf(stderr, "%s\n%s", cl.problem.c_str(), velkaris::app::UsageText().c_str());
      return 2;
    case velkaris::app::CommandAction::Run:
      break;
  }
  velkaris::app::ApplyCommandLine(cl);
#ifdef __linux__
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
#endif
  return velkaris::app::Run();
}
