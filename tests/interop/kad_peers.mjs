// A local "public DHT" of js-libp2p nodes for the DHT interop tests: one Node
// process runs --servers N nodes with @libp2p/kad-dht in server mode (clientMode
// false) on 127.0.0.1 (or on --host IP, 0.0.0.0 for every address of the
// namespace), node i dialled to node i-1, and addresses kept as they are
// (loopback would otherwise be stripped). More nodes, server or client, can be
// added later. It prints {"peerId","addrs","nodes":[{"peerId","addrs"}...]} once
// ready (peerId and addrs are node 0's), then answers one JSON command a line:
//   {"id":1,"op":"spawn","server":true}                 a new node: {"node","peerId","addrs"}
//                                                      ("rsa":true: with a 2048-bit RSA identity)
//   {"id":1,"op":"nodes"}                               {"nodes":[{"peerId","addrs"}...]}
//   {"id":2,"op":"dial","node":i,"addr":MA}             connect node i to MA
//   {"id":3,"op":"stop","node":i}
//   {"id":4,"op":"table","node":i}                      {"size","peers"}
//   {"id":5,"op":"closest","node":i,"peer":ID}          getClosestPeers of ID's key: {"peers","messages"}
//                                                      ("key":HEX instead of "peer": those key bytes;
//                                                      messages: the requests the lookup sent)
//   {"id":6,"op":"findPeer","node":i,"peer":ID}         {"peerId","addrs"}
//   {"id":7,"op":"provide","node":i,"ns":TEXT}          provide the raw CID of TEXT
//   {"id":8,"op":"findProviders","node":i,"ns":TEXT,"max":N}  {"providers":[{"peerId","addrs"}]}
// Every query has a time limit (ms, default 20000) in "timeout".
import { createInterface } from 'node:readline'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const log = (obj) => process.stderr.write(JSON.stringify(obj) + '\n')

function parseArgs (argv) {
  const opts = { servers: 20, host: '127.0.0.1' }
  for (let i = 0; i < argv.length; i++) {
    switch (argv[i]) {
      case '--servers': opts.servers = Number(argv[++i]); break
      case '--host': opts.host = argv[++i]; break
      default: throw new Error(`unknown flag ${argv[i]}`)
    }
  }
  return opts
}

const nodes = []
let listenHost = '127.0.0.1'

async function spawn (server, rsa = false) {
  const node = await createLibp2p({
    ...(rsa ? { privateKey: await generateKeyPair('RSA', 2048) } : {}),
    addresses: { listen: [`/ip4/${listenHost}/tcp/0`] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      identifyPush: identifyPush(),
      ping: ping(),
      dht: kadDHT({ clientMode: !server, peerInfoMapper: passthroughMapper })
    }
  })
  const index = nodes.length
  nodes.push(node)
  node.addEventListener('peer:identify', (evt) => {
    log({ event: 'identify', node: index, peerId: evt.detail.peerId.toString(), protocols: evt.detail.protocols })
  })
  return { node: index, ...info(node) }
}

const info = (node) => ({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
const peerInfo = (p) => ({ peerId: p.id.toString(), addrs: (p.multiaddrs ?? []).map((a) => a.toString()) })
const nodeOf = (cmd) => {
  const n = nodes[cmd.node ?? 0]
  if (n === undefined) throw new Error(`no node ${cmd.node}`)
  return n
}
const signal = (cmd) => AbortSignal.timeout(cmd.timeout ?? 20000)
const cidOf = async (text) => CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(text)))

const ops = {
  spawn: async (cmd) => spawn(cmd.server !== false, cmd.rsa === true),
  nodes: async () => ({ nodes: nodes.map(info) }),
  dial: async (cmd) => {
    const conn = await nodeOf(cmd).dial(multiaddr(cmd.addr), { signal: signal(cmd) })
    return { remotePeer: conn.remotePeer.toString() }
  },
  stop: async (cmd) => { await nodeOf(cmd).stop(); return {} },
  table: async (cmd) => {
    const rt = nodeOf(cmd).services.dht.routingTable
    const peers = rt.kb == null ? [] : [...rt.kb.toIterable()].map((c) => c.peerId.toString())
    return { size: rt.size, peers }
  },
  closest: async (cmd) => {
    const key = cmd.key !== undefined
      ? Uint8Array.from(Buffer.from(cmd.key, 'hex'))
      : peerIdFromString(cmd.peer).toMultihash().bytes
    const found = new Map()
    let messages = 0
    for await (const e of nodeOf(cmd).services.dht.getClosestPeers(key, { signal: signal(cmd) })) {
      if (e.name === 'SEND_QUERY') messages++
      if (e.name === 'FINAL_PEER') found.set(e.peer.id.toString(), peerInfo(e.peer))
    }
    return { peers: [...found.values()], messages }
  },
  findPeer: async (cmd) => {
    const p = await nodeOf(cmd).peerRouting.findPeer(peerIdFromString(cmd.peer), { signal: signal(cmd) })
    return peerInfo(p)
  },
  provide: async (cmd) => {
    const cid = await cidOf(cmd.ns)
    let sent = 0
    for await (const e of nodeOf(cmd).services.dht.provide(cid, { signal: signal(cmd) })) {
      if (e.name === 'PEER_RESPONSE' && e.messageName === 'ADD_PROVIDER') sent++
    }
    return { cid: cid.toString(), sent }
  },
  findProviders: async (cmd) => {
    const cid = await cidOf(cmd.ns)
    const found = new Map()
    const max = cmd.max ?? 20
    const ctl = new AbortController()
    const sig = AbortSignal.any([ctl.signal, signal(cmd)])
    try {
      for await (const e of nodeOf(cmd).services.dht.findProviders(cid, { signal: sig })) {
        if (e.name !== 'PROVIDER') continue
        for (const p of e.providers) found.set(p.id.toString(), { ...peerInfo(p), from: e.from?.toString() })
        if (cmd.want !== undefined && found.has(cmd.want)) break
        if (found.size >= max) break
      }
    } catch (err) {
      if (found.size === 0) throw err
    }
    return { cid: cid.toString(), providers: [...found.values()] }
  }
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  listenHost = opts.host
  for (let i = 0; i < opts.servers; i++) {
    const { node } = await spawn(true)
    if (i > 0) await nodes[node].dial(nodes[i - 1].getMultiaddrs()[0])
  }
  // every node has its neighbour in its table before the tests ask anything
  const deadline = Date.now() + 30000
  while (nodes.some((n) => n.services.dht.routingTable.size === 0) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  let stopping = false
  const stop = async () => {
    if (stopping) return
    stopping = true
    await Promise.allSettled(nodes.map((n) => n.stop()))
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)

  const first = nodes[0] === undefined ? { peerId: '', addrs: [] } : info(nodes[0])
  out({ ...first, nodes: nodes.map(info) })

  createInterface({ input: process.stdin }).on('line', (line) => {
    let cmd
    try { cmd = JSON.parse(line) } catch { out({ ok: false, error: 'bad command line' }); return }
    const op = ops[cmd.op]
    if (op === undefined) { out({ id: cmd.id, ok: false, error: `unknown op ${cmd.op}` }); return }
    op(cmd).then(
      (res) => out({ id: cmd.id, ok: true, ...res }),
      (err) => out({ id: cmd.id, ok: false, error: String(err?.stack ?? err) }))
  })
}

main().catch((err) => {
  log({ event: 'fatal', error: String(err?.stack ?? err) })
  process.exit(2)
})
