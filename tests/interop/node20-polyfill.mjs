// Loaded with `node --import` before the peer: dependencies of js-libp2p call
// Promise.withResolvers, which Node only ships from version 22.
if (typeof Promise.withResolvers !== 'function') {
  Object.defineProperty(Promise, 'withResolvers', {
    configurable: true,
    writable: true,
    value: function withResolvers () {
      const out = {}
      out.promise = new Promise((resolve, reject) => { out.resolve = resolve; out.reject = reject })
      return out
    }
  })
}
