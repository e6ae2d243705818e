/*
 * Supplies the shared coroutine tools: error conversion, a read-ahead buffer, a wake-up signal and
 * a timeout guard. Failures travel as thrown NetErrors until ErrorFrom turns them back into
 * values, and CancelError first decides whether a cancellation or a deadline was the real cause.
 * In BufferedStream the unread bytes are those from pos to the end of buf; reads use them up
 * before asking the inner stream, and fill appends behind them.
 */
#include "libp2p/io.h"

#include <boost/system/system_error.hpp>
#include <cstring>

#include "base/log.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {

void Throw(base::Error e) { throw NetError(std::move(e)); }
void ThrowProtocol(std::string text) { Throw(base::Error::New(std::move(text), base::Kind::Protocol)); }
void ThrowClosed(std::string text) { Throw(base::Error::New(std::move(text), base::Kind::Closed)); }

// Must be given a non-null exception. The clauses run from the most specific type to the least,
// since a NetError is also a std::exception and would otherwise lose its kind.
base::Error ErrorFrom(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const NetError& n) {
    return n.Err();
  } catch (const boost::system::system_error& s) {
    auto code = s.code();
    if (code == asio::error::operation_aborted)
      return base::Error::New("operation cancelled", base::Kind::Cancelled);
    if (code == asio::error::eof || code == asio::error::connection_reset ||
        code == asio::error::broken_pipe || code == asio::error::bad_descriptor)
      return base::Error::New(code.message(), base::Kind::Closed);
    // Only system codes are errno values; codes of other categories keep just their message text.
    if (code.category() == boost::system::system_category())
      return base::Error::FromErrno(code.value());
    return base::Error::New(code.message());
  } catch (const std::exception& x) {
    return base::Error::New(x.what());
  } catch (...) {
    return base::Error::New("unknown failure");
  }
}

namespace detail {
// The context outranks the deadline, and both outrank the exception, which by then is usually just
// the aborted wait they caused.
base::Error CancelError(const BlockingCancel& c, const base::Context& ctx, std::exception_ptr e) {
  if (c.ctxHit || ctx.Done()) return ctx.Err();
  if (c.deadlineHit) return base::Error::New("i/o deadline reached", base::Kind::DeadlineExceeded);
  return ErrorFrom(e);
}
}  // namespace detail

Task<void> ByteStream::WriteV(std::span<const ByteView> parts) {
  // Lives in the coroutine frame, so the bytes stay valid until the write has ended.
  Bytes joined;
  for (auto p : parts) Append(joined, p);
  co_await Write(joined);
}

Task<ByteView> ByteStream::ReadView() {
  // With no co_await or co_return this is a plain function, so it throws at the call, not when the
  // task is awaited.
  Throw(base::Error::New("stream lends no views"));
}

Task<ByteView> BufferedStream::ReadView() {
  if (pos < buf.size()) {
    // lent out whole; the next read finds the buffer empty and may reuse it
    ByteView v(buf.data() + pos, buf.size() - pos);
    pos = buf.size();
    co_return v;
  }
  co_return co_await inner->ReadView();
}

// An expiry at the maximum time point is never reached, so waits end only by cancellation.
Signal::Signal(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}

Task<void> Signal::Wait() {
  boost::system::error_code ec;
  // Notify ends the wait with an error code, which is the normal wake-up and so is not thrown. A
  // Notify with no waiter leaves no trace, hence the need to check the condition before waiting.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await CheckCancelled();
}

Watchdog::Watchdog(const Executor& ex, base::Duration after, std::function<void()> onExpire)
    : state(std::make_shared<State>()), timer(ex) {
  state->fn = std::move(onExpire);
  timer.expires_after(after);
  // The handler holds its own reference to the state because it may run after the watchdog is
  // gone.
  timer.async_wait([st = state](const boost::system::error_code& ec) {
    if (ec || st->disarmed) return;
    st->fired = true;
    if (st->fn) st->fn();
  });
}

Watchdog::~Watchdog() {
  // Cancelling the timer cannot recall a handler that is already queued with success, so the flag
  // stops that one.
  state->disarmed = true;
  state->fn = nullptr;
  timer.cancel();
}

Task<void> CheckCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    Throw(base::Error::New("operation cancelled", base::Kind::Cancelled));
}

Task<bool> BufferedStream::fill() {
  if (pos == buf.size()) {
    buf.clear();
    pos = 0;
  }
  // Unread bytes stay in front and new ones land behind them; pos remains valid because nothing is
  // shifted.
  size_t have = buf.size();
  buf.resize(have + 4096);
  size_t n = co_await inner->ReadSome(std::span<uint8_t>(buf.data() + have, 4096));
  buf.resize(have + n);
  co_return n > 0;
}

Task<size_t> BufferedStream::ReadSome(std::span<uint8_t> out) {
  // ReadView leaves a fully consumed buffer in place for its borrower; this read ends that loan.
  if (pos == buf.size() && pos > 0) {
    buf.clear();
    pos = 0;
  }
  if (pos < buf.size()) {
    size_t n = std::min(out.size(), buf.size() - pos);
    std::memcpy(out.data(), buf.data() + pos, n);
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    co_return n;
  }
  co_return co_await inner->ReadSome(out);
}

Task<Bytes> BufferedStream::ReadExact(size_t n) {
  while (buf.size() - pos < n) {
    if (!co_await fill()) ThrowClosed("unexpected end of stream");
  }
  Bytes out(buf.begin() + static_cast<ptrdiff_t>(pos), buf.begin() + static_cast<ptrdiff_t>(pos + n));
  pos += n;
  co_return out;
}

Task<uint64_t> BufferedStream::ReadUvarint() {
  for (;;) {
    // Decodes again from pos after every fill, and pos moves only on success, so a varint split
    // across reads is handled.
    auto d = DecodeUvarint(ByteView(buf.data() + pos, buf.size() - pos));
    if (d.status == VarintStatus::Ok) {
      pos += d.length;
      co_return d.value;
    }
    if (d.status == VarintStatus::Invalid) ThrowProtocol("invalid varint");
    if (!co_await fill()) ThrowClosed("unexpected end of stream");
  }
}

Task<Bytes> BufferedStream::ReadLengthPrefixed(size_t maxLen) {
  uint64_t n = co_await ReadUvarint();
  // Compared as 64 bits, before the cast and before any of the body is buffered.
  if (n > maxLen) ThrowProtocol(base::Sprintf("message of %llu bytes is over the limit of %zu",
                                              static_cast<unsigned long long>(n), maxLen));
  co_return co_await ReadExact(static_cast<size_t>(n));
}

}  // namespace velkaris::libp2p
