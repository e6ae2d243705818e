// A js-libp2p node with mDNS discovery, for the mDNS interop test. Run from a
// directory whose node_modules holds the interop peer's packages. Prints
// {"peerId","addrs"} once listening, then {"event":"discovery","peerId","addrs"}
// for every peer mDNS reports. Runs until SIGTERM.
//   --service TAG    the mDNS service name, used as js uses it: verbatim
//   --interval MS    how often to query (default 1000)
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const opts = { service: '_p2p._udp.local', interval: 1000 }
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--service') opts.service = argv[++i]
  else if (argv[i] === '--interval') opts.interval = Number(argv[++i])
  else throw new Error(`unknown flag ${argv[i]}`)
}

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: opts.service, interval: opts.interval })],
  services: { identify: identify() }
})
node.addEventListener('peer:discovery', (evt) => {
  out({ event: 'discovery', peerId: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map((a) => a.toString()) })
})
const stop = async () => {
  try { await node.stop() } finally { process.exit(0) }
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
out({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
