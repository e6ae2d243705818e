// A js-libp2p peer with QUIC alone (@chainsafe/libp2p-quic: quinn and rust's
// libp2p TLS underneath), for the TLS handshake interop test. It prints
// {"peerId","addrs"} once listening, answers {"id","op":"dial","addr"} on stdin
// with {"id","ok","remotePeer"} or {"id","ok":false,"error"}, and logs
// connection:open events on stderr as JSON lines. Runs until SIGTERM.
//   --seed HEX32   fixed Ed25519 identity from a 32-byte seed
import { createInterface } from 'node:readline'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const log = (obj) => process.stderr.write(JSON.stringify(obj) + '\n')

async function main () {
  const args = process.argv.slice(2)
  const init = {
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()]
  }
  const seedAt = args.indexOf('--seed')
  if (seedAt >= 0) init.privateKey = await generateKeyPairFromSeed('Ed25519', Buffer.from(args[seedAt + 1], 'hex'))
  const node = await createLibp2p(init)
  node.addEventListener('connection:open', (evt) => {
    const c = evt.detail
    log({ event: 'connection:open', peerId: c.remotePeer.toString(), direction: c.direction, remoteAddr: c.remoteAddr.toString() })
  })
  process.on('SIGTERM', async () => {
    try { await node.stop() } finally { process.exit(0) }
  })
  out({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

  for await (const line of createInterface({ input: process.stdin })) {
    let cmd
    try { cmd = JSON.parse(line) } catch { continue }
    if (cmd.op !== 'dial') {
      out({ id: cmd.id, ok: false, error: `unknown op ${cmd.op}` })
      continue
    }
    try {
      const conn = await node.dial(multiaddr(cmd.addr), { signal: AbortSignal.timeout(15000) })
      out({ id: cmd.id, ok: true, remotePeer: conn.remotePeer.toString() })
    } catch (err) {
      out({ id: cmd.id, ok: false, error: String(err) })
    }
  }
}

main().catch((err) => { log({ event: 'fatal', error: String(err?.stack ?? err) }); process.exit(1) })
