// A js-libp2p peer for interop tests: TCP, Noise, Yamux, identify(+push), ping and
// an echo protocol. It prints {"peerId","addrs"} as one JSON line on stdout once
// listening, then one JSON line per finished task; events go to stderr as JSON
// lines. It runs until SIGTERM (or, with --exit, until its tasks finish).
//
// Tests drive it further through stdin, one JSON command a line, each answered by
// one stdout line {"id", "ok", ...}:
//   {"id":1,"op":"dial","addr":MA}                     connect (reusing a connection)
//   {"id":2,"op":"ping","addr":MA,"count":N}           N pings, their RTTs
//   {"id":3,"op":"echo","addr":MA,"streams":N,"bytes":B,"limited":L}
//                                                      (L: propose it on a relayed
//                                                      connection too)
//   {"id":5,"op":"handle","protocol":P}                serve echo on P too
//   {"id":4,"op":"conns","addr":MA}                    open connections to that peer,
//                                                      with the keep-alive ping RTT
//   {"id":6,"op":"push","addr":MA,"count":N,"protocol":P}
//                                                      N identify pushes in a row on the
//                                                      connection, each waiting for the
//                                                      receiver's close (P added to the list)
//   {"id":7,"op":"peer","peerId":ID}                   what js's peer store holds for it
//   {"id":8,"op":"addrs"}                              our current multiaddrs (a relay
//                                                      reservation adds /p2p-circuit ones)
//
//   --host IP            listen address (default 127.0.0.1)
//   --tcp PORT           listen port (default 0: any)
//   --quic PORT          QUIC too, on this UDP port (0: any)
//   --no-tcp             no TCP transport at all
//   --seed HEX32         fixed Ed25519 identity from a 32-byte seed
//   --dial MULTIADDR     dial this peer (with /p2p/<id>) after start
//   --ping N             with --dial: ping it N times
//   --echo-streams N     with --dial: open N echo streams at once...
//   --echo-bytes B       ...each moving B random bytes there and back (default 1 MiB)
//   --exit               stop once the --dial tasks are done
//   --monitor-interval MS  how often js pings each connection (its default: 10 s)
//   --relay-server       serve as a circuit relay v2 (js's default limits)
//   --relay-data-limit B   with --relay-server: bytes per relayed connection and direction
//   --relay-client       dial and accept relayed connections
//   --listen-relay MA    with --relay-client: reserve on this relay (MA ends in /p2p/<relay>)
//   --dcutr              hole punching (@libp2p/dcutr) on relayed connections
//   --announce MA        an address of ours to announce besides the listen ones
import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO = '/velkaris-test/echo/1.0.0'
const CHUNK = 64 * 1024

function parseArgs (argv) {
  const opts = { host: '127.0.0.1', tcp: 0, echoBytes: 1 << 20, echoStreams: 0, ping: 0, exit: false }
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`)
      return argv[++i]
    }
    switch (flag) {
      case '--host': opts.host = value(); break
      case '--tcp': opts.tcp = Number(value()); break
      case '--quic': opts.quic = Number(value()); break
      case '--no-tcp': opts.noTcp = true; break
      case '--seed': opts.seed = value(); break
      case '--dial': opts.dial = value(); break
      case '--ping': opts.ping = Number(value()); break
      case '--echo-streams': opts.echoStreams = Number(value()); break
      case '--echo-bytes': opts.echoBytes = Number(value()); break
      case '--exit': opts.exit = true; break
      case '--monitor-interval': opts.monitorInterval = Number(value()); break
      case '--relay-server': opts.relayServer = true; break
      case '--relay-data-limit': opts.relayDataLimit = BigInt(value()); break
      case '--relay-client': opts.relayClient = true; break
      case '--listen-relay': opts.listenRelay = value(); break
      case '--dcutr': opts.dcutr = true; break
      case '--announce': (opts.announce ??= []).push(value()); break
      default: throw new Error(`unknown flag ${flag}`)
    }
  }
  if (opts.seed !== undefined && !/^[0-9a-fA-F]{64}$/.test(opts.seed)) {
    throw new Error('--seed takes 32 bytes in hex')
  }
  return opts
}

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const log = (obj) => process.stderr.write(JSON.stringify(obj) + '\n')

// Writes `data` in chunks, honouring backpressure, then closes the write side.
async function sendAll (stream, data) {
  for (let off = 0; off < data.length; off += CHUNK) {
    if (!stream.send(data.subarray(off, Math.min(off + CHUNK, data.length)))) {
      await stream.onDrain()
    }
  }
  await stream.close()
}

// An Identify protobuf with listenAddrs (2) and protocols (3), length-prefixed.
function identifyMessage (addrs, protocols) {
  const varint = (n) => {
    const out = []
    while (n > 0x7f) { out.push((n & 0x7f) | 0x80); n >>>= 7 }
    out.push(n)
    return Buffer.from(out)
  }
  const field = (tag, bytes) => Buffer.concat([Buffer.from([(tag << 3) | 2]), varint(bytes.length), bytes])
  const body = Buffer.concat([
    ...addrs.map((a) => field(2, Buffer.from(a))),
    ...protocols.map((p) => field(3, Buffer.from(p)))
  ])
  return Buffer.concat([varint(body.length), body])
}

// Opens a push stream; js's own identify-push service may hold the one push
// stream js allows per connection right now, so wait for it within the deadline.
async function openPush (node, target, signal) {
  for (;;) {
    try {
      return await node.dialProtocol(target, '/ipfs/id/push/1.0.0', { signal })
    } catch (err) {
      if (err?.name !== 'TooManyOutboundProtocolStreamsError' || signal.aborted) throw err
      await new Promise((resolve) => setTimeout(resolve, 10))
    }
  }
}

async function readAll (stream, limit) {
  const parts = []
  let total = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    total += bytes.length
    if (total > limit) throw new Error(`echo returned more than the ${limit} bytes sent`)
    parts.push(bytes)
  }
  return Buffer.concat(parts, total)
}

async function echoOnce (node, target, size, limited = false) {
  const stream = await node.dialProtocol(target, ECHO, { runOnLimitedConnection: limited })
  const data = randomBytes(size)
  const [, back] = await Promise.all([sendAll(stream, data), readAll(stream, size)])
  if (back.length !== size) throw new Error(`echo returned ${back.length} of ${size} bytes`)
  if (!back.equals(data)) throw new Error('echo returned different bytes')
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const init = {
    addresses: { listen: opts.noTcp ? [] : [`/ip4/${opts.host}/tcp/${opts.tcp}`] },
    transports: opts.noTcp ? [] : [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), identifyPush: identifyPush(), ping: ping() }
  }
  if (opts.quic !== undefined) {
    init.transports.push(quic())
    init.addresses.listen.push(`/ip4/${opts.host}/udp/${opts.quic}/quic-v1`)
  }
  if (opts.relayServer) {
    const reservations = { maxReservations: 128 }
    if (opts.relayDataLimit !== undefined) reservations.defaultDataLimit = opts.relayDataLimit
    init.services.relay = circuitRelayServer({ reservations })
  }
  if (opts.dcutr) init.services.dcutr = dcutr()
  if (opts.announce !== undefined) init.addresses.appendAnnounce = opts.announce
  if (opts.relayClient) {
    init.transports.push(circuitRelayTransport())
    if (opts.listenRelay !== undefined) init.addresses.listen.push(`${opts.listenRelay}/p2p-circuit`)
  }
  if (opts.monitorInterval !== undefined) {
    init.connectionMonitor = { pingInterval: opts.monitorInterval }
  }
  if (opts.seed !== undefined) {
    init.privateKey = await generateKeyPairFromSeed('Ed25519', Buffer.from(opts.seed, 'hex'))
  }
  const node = await createLibp2p(init)

  node.addEventListener('peer:identify', (evt) => {
    const r = evt.detail
    log({
      event: 'identify',
      peerId: r.peerId.toString(),
      protocols: r.protocols,
      listenAddrs: r.listenAddrs.map((a) => a.toString()),
      observedAddr: r.observedAddr?.toString(),
      agentVersion: r.agentVersion,
      protocolVersion: r.protocolVersion,
      // present only when js opened and verified the signed record
      signedPeerRecord: r.signedPeerRecord == null
        ? null
        : { seq: String(r.signedPeerRecord.seq), addresses: r.signedPeerRecord.addresses.map((a) => a.toString()) }
    })
  })
  node.addEventListener('connection:open', (evt) => {
    const c = evt.detail
    log({
      event: 'connection:open',
      peerId: c.remotePeer.toString(),
      remoteAddr: c.remoteAddr.toString(),
      direction: c.direction,
      encryption: c.encryption,
      multiplexer: c.multiplexer
    })
  })
  node.addEventListener('connection:close', (evt) => {
    log({ event: 'connection:close', peerId: evt.detail.remotePeer.toString() })
  })

  const serveEcho = async (stream) => {
    try {
      for await (const chunk of stream) {
        if (!stream.send(chunk)) await stream.onDrain()
      }
      await stream.close()
    } catch (err) {
      log({ event: 'echo:error', error: String(err) })
      stream.abort(err)
    }
  }
  const streamLimits = { maxInboundStreams: 1024, maxOutboundStreams: 1024 }
  await node.handle(ECHO, serveEcho, streamLimits)

  let stopping = false
  const stop = async (code) => {
    if (stopping) return
    stopping = true
    try { await node.stop() } finally { process.exit(code) }
  }
  process.on('SIGTERM', () => { stop(0) })
  process.on('SIGINT', () => { stop(0) })

  out({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

  const ops = {
    dial: async (cmd) => {
      const conn = await node.dial(multiaddr(cmd.addr))
      return { remotePeer: conn.remotePeer.toString(), encryption: conn.encryption, multiplexer: conn.multiplexer, direction: conn.direction }
    },
    ping: async (cmd) => {
      const rtts = []
      for (let i = 0; i < (cmd.count ?? 1); i++) rtts.push(await node.services.ping.ping(multiaddr(cmd.addr)))
      return { rtts }
    },
    echo: async (cmd) => {
      const started = Date.now()
      const target = multiaddr(cmd.addr)
      await Promise.all(Array.from({ length: cmd.streams ?? 1 }, () => echoOnce(node, target, cmd.bytes ?? CHUNK, cmd.limited === true)))
      return { streams: cmd.streams ?? 1, bytes: cmd.bytes ?? CHUNK, ms: Date.now() - started }
    },
    // a protocol registered late reaches connected peers by identify/push
    handle: async (cmd) => {
      await node.handle(cmd.protocol, serveEcho, streamLimits)
      return {}
    },
    // Pushes as js's identify-push service does (one stream at a time, closed and
    // awaited), but without its one-second debounce, and failing on any error.
    push: async (cmd) => {
      const target = multiaddr(cmd.addr)
      const protocols = node.getProtocols()
      if (cmd.protocol !== undefined) protocols.push(cmd.protocol)
      const message = identifyMessage(node.getMultiaddrs().map((a) => a.decapsulateCode(421).bytes), protocols)
      for (let i = 0; i < (cmd.count ?? 1); i++) {
        const signal = AbortSignal.timeout(10000)
        const stream = await openPush(node, target, signal)
        try {
          if (!stream.send(message)) await stream.onDrain({ signal })
          await stream.close({ signal })
          // the receiver's close ends the stream; until then js counts it open
          const ended = (async () => {
            for await (const chunk of stream) throw new Error(`push answered with ${chunk.byteLength} bytes`)
          })()
          const timedOut = new Promise((resolve, reject) => {
            signal.addEventListener('abort', () => reject(new Error('the receiver never closed the push stream')))
          })
          await Promise.race([ended, timedOut])
        } catch (err) {
          stream.abort(err)
          throw new Error(`push ${i}: ${err}`)
        }
      }
      return { pushes: cmd.count ?? 1 }
    },
    peer: async (cmd) => {
      const p = (await node.peerStore.all()).find((q) => q.id.toString() === cmd.peerId)
      if (p === undefined) throw new Error(`no peer ${cmd.peerId} in the peer store`)
      return {
        addresses: p.addresses.map((a) => ({ multiaddr: a.multiaddr.toString(), isCertified: a.isCertified })),
        hasRecord: p.peerRecordEnvelope != null,
        protocols: p.protocols
      }
    },
    addrs: async () => ({ addrs: node.getMultiaddrs().map((a) => a.toString()) }),
    conns: async (cmd) => {
      const peer = multiaddr(cmd.addr).getComponents().findLast((c) => c.name === 'p2p')?.value
      const conns = node.getConnections().filter((c) => c.remotePeer.toString() === peer && c.status === 'open')
      return {
        count: conns.length,
        streams: conns.map((c) => c.streams.length),
        rtts: conns.map((c) => c.rtt ?? null),
        limited: conns.map((c) => c.limits != null)
      }
    }
  }
  const run = async (op, cmd) => {
    if (ops[op] === undefined) throw new Error(`unknown op ${op}`)
    return ops[op](cmd)
  }

  createInterface({ input: process.stdin }).on('line', (line) => {
    let cmd
    try { cmd = JSON.parse(line) } catch { out({ ok: false, error: 'bad command line' }); return }
    run(cmd.op, cmd).then(
      (res) => out({ id: cmd.id, ok: true, ...res }),
      (err) => out({ id: cmd.id, ok: false, error: String(err?.stack ?? err) }))
  })

  if (opts.dial !== undefined) {
    let code = 0
    try {
      out({ task: 'dial', ok: true, ...await run('dial', { addr: opts.dial }) })
      if (opts.ping > 0) out({ task: 'ping', ok: true, ...await run('ping', { addr: opts.dial, count: opts.ping }) })
      if (opts.echoStreams > 0) {
        out({ task: 'echo', ok: true, ...await run('echo', { addr: opts.dial, streams: opts.echoStreams, bytes: opts.echoBytes }) })
      }
    } catch (err) {
      code = 1
      out({ task: 'error', ok: false, error: String(err?.stack ?? err) })
    }
    if (opts.exit) await stop(code)
  }
}

main().catch((err) => {
  log({ event: 'fatal', error: String(err?.stack ?? err) })
  process.exit(2)
})
