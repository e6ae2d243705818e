#include "pull/small_files.h"

#include <chrono>

#include "base/task.h"

namespace velkaris::pull {

smallFiles::smallFiles(base::Context c, BatchFn f, std::vector<smallFile> p, Limits l)
    : ctx(std::move(c)), fetch(std::move(f)), plan(std::move(p)), limits(l), what(plan.size(), Unasked) {}

smallFiles::~smallFiles() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return running == 0; });
}

std::vector<size_t> smallFiles::claimLocked(size_t from) {
  std::vector<size_t> which;
  int64_t bytes = 0;
  size_t i = from;
  for (; i < plan.size() && which.size() < limits.files; ++i) {
    if (what[i] != Unasked) continue;
    const int64_t size = plan[i].block.Size;
    if (!which.empty() && bytes + size > limits.bytes) break;
    what[i] = Asked;
    bytes += size;
    which.push_back(i);
  }
  if (i > frontier) frontier = i;
  return which;
}

void smallFiles::ask(const std::vector<size_t>& which) {
  std::vector<smallFile> files;
  files.reserve(which.size());
  for (size_t p : which) files.push_back(plan[p]);
  (void)fetch(ctx, files, [&](int i, wire::ReceivedBlock&& bytes) -> base::Status {
    if (i < 0 || static_cast<size_t>(i) >= which.size()) return base::Fail("unexpected file position");
    const size_t p = which[static_cast<size_t>(i)];
    if (static_cast<int64_t>(bytes.size()) != plan[p].block.Size) return base::Ok();
    std::lock_guard lock(mu);
    if (what[p] != Asked) return base::Ok();
    held += static_cast<int64_t>(bytes.size());
    arrived[p] = std::move(bytes.bytes);
    what[p] = Arrived;
    cv.notify_all();
    return base::Ok();
  });
  std::lock_guard lock(mu);
  for (size_t p : which)
    if (what[p] == Asked) what[p] = Missing;
  --running;
  cv.notify_all();
}

void smallFiles::askAheadLocked(size_t pos, std::unique_lock<std::mutex>&) {
  if (running > 0 || frontier >= plan.size() || held >= limits.held || ctx.Done()) return;
  if (pos < lastStart + (frontier - lastStart) / 2) return;
  auto which = claimLocked(frontier);
  if (which.empty()) return;
  lastStart = which.front();
  ++running;
  base::Go([this, which = std::move(which)] { ask(which); });
}

std::optional<std::string> smallFiles::take(const base::Context& c, size_t pos) {
  std::unique_lock lock(mu);
  if (pos >= plan.size()) return std::nullopt;
  if (what[pos] == Unasked) {
    auto which = claimLocked(pos);
    lastStart = pos;
    ++running;
    lock.unlock();
    ask(which);
    lock.lock();
  }
  while (what[pos] == Asked) {
    if (c.Done()) return std::nullopt;
    cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (what[pos] != Arrived) return std::nullopt;
  auto node = arrived.extract(pos);
  held -= static_cast<int64_t>(node.mapped().size());
  what[pos] = Gone;
  askAheadLocked(pos, lock);
  return std::move(node.mapped());
}

void smallFiles::drop(size_t pos) {
  std::lock_guard lock(mu);
  if (pos >= plan.size()) return;
  if (what[pos] == Arrived) {
    held -= static_cast<int64_t>(arrived[pos].size());
    arrived.erase(pos);
  }
  what[pos] = Gone;
}

}  // namespace velkaris::pull
