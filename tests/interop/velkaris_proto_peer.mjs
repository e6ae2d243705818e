// A foreign device for interop tests: a js-libp2p peer that knows a share key and
// speaks the five Velkaris stream protocols by hand, with its own framing, its
// own public folder IDs and its own membership proofs (node:crypto), so nothing
// of our C++ encoders is involved on this side. Answers come back as the exact
// texts received, for the test to compare byte for byte.
//
// Prints {"peerId","addrs"} once listening; then reads one JSON command a line on
// stdin and answers each with one stdout line {"id","ok",...}. "addr" is the
// target's multiaddr with /p2p/<id>; "auth" or "proofs", when given, replace the
// proofs this peer would compute.
//   {"op":"dial","addr":MA}                          connect, so identify runs
//   {"op":"proof","key":K,"from":ID,"to":ID}         public ID and proof
//   {"op":"hello","addr":MA,"key":K|"proofs":[...]}   {"frames":[text],"end"}
//   {"op":"index","addr":MA,"key":K,"ifNoneMatch":[...]}
//   {"op":"block","addr":MA,"key":K,"path":P,"offset":O,"size":S,"hash":H}
//   {"op":"transfer","addr":MA,"key":K,"path":P,"blocks":[{offset,size,hash}]}
//                                                    {"chunks":[base64],"end"}
//   {"op":"notify","addr":MA,"key":K,"etag":E}       {}
//   {"op":"send","addr":MA,"protocol":ID,"text":T}   one frame of raw text
//   {"op":"serve","index":TEXT,"etag":E,"files":[{"path":P,"base64":B}]}
//                                                    from then on answers index requests with
//                                                    TEXT as the file list, and file transfers
//                                                    from the files given; reports each on
//                                                    stderr as {"event":"served","protocol","path"}
// "end" is "eof" when the other side closed its end, else the error that ended
// the read (a reset).
//
// With --key K it also answers hellos with its proof for K, and reports every
// hello it receives on stderr as {"event":"hello","text":T}. With --late-hello as
// well it serves hello only once told so ({"op":"serveHello"}), so that the
// protocol reaches the other side by identify push after connecting.
//   --host IP   listen address (default 127.0.0.1)
import { createHash, createHmac } from 'node:crypto'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const HELLO = '/velkaris/hello/3.0.0'
const INDEX = '/velkaris/index/3.0.0'
const BLOCK = '/velkaris/block/3.0.0'
const NOTIFY = '/velkaris/notify/3.0.0'
const TRANSFER = '/velkaris/filetransfer/3.0.0'

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const log = (obj) => process.stderr.write(JSON.stringify(obj) + '\n')

const publicID = (key) => createHash('sha256').update('velkaris:folder:' + key).digest('hex').slice(0, 32)
const proof = (key, from, to) =>
  createHmac('sha256', key).update(`velkaris:member:${from}:${to}`).digest('hex').slice(0, 32)

function lengthPrefix (n) {
  const b = Buffer.alloc(4)
  b.writeUInt32BE(n)
  return b
}

// Everything the other side sends until it ends its half of the stream.
async function readToEnd (stream) {
  const parts = []
  let end = 'eof'
  try {
    for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray()))
  } catch (err) {
    end = String(err?.name ?? err) + ': ' + String(err?.message ?? '')
  }
  return { bytes: Buffer.concat(parts), end }
}

// Splits length-prefixed pieces; a torn tail is reported, not dropped.
function split (bytes) {
  const pieces = []
  let off = 0
  while (off + 4 <= bytes.length) {
    const n = bytes.readUInt32BE(off)
    if (off + 4 + n > bytes.length) break
    pieces.push(bytes.subarray(off + 4, off + 4 + n))
    off += 4 + n
  }
  return { pieces, trailing: bytes.length - off }
}

async function main () {
  const argv = process.argv.slice(2)
  let host = '127.0.0.1'
  let key
  let lateHello = false
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--host') host = argv[++i]
    else if (argv[i] === '--key') key = argv[++i]
    else if (argv[i] === '--late-hello') lateHello = true
    else throw new Error(`unknown flag ${argv[i]}`)
  }
  const node = await createLibp2p({
    addresses: { listen: [`/ip4/${host}/tcp/0`] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), identifyPush: identifyPush(), ping: ping() }
  })
  const self = node.peerId.toString()

  const serveHello = async () => {
    await node.handle(HELLO, async (stream, connection) => {
      try {
        const { bytes } = await readToEnd(stream)
        const { pieces } = split(bytes)
        log({ event: 'hello', from: connection.remotePeer.toString(), text: pieces.map(String) })
        const answer = JSON.stringify({
          type: 'hello',
          payload: { proofs: [proof(key, self, connection.remotePeer.toString())] }
        })
        stream.send(lengthPrefix(Buffer.byteLength(answer)))
        stream.send(Buffer.from(answer))
        await stream.close()
      } catch (err) {
        log({ event: 'hello:error', error: String(err) })
        stream.abort(err)
      }
    })
  }
  if (key !== undefined && !lateHello) await serveHello()

  // One request frame as two writes (length, then text), the write side closed,
  // then everything that comes back.
  const exchange = async (addr, protocol, text) => {
    const stream = await node.dialProtocol(multiaddr(addr), protocol)
    const body = Buffer.from(text)
    stream.send(lengthPrefix(body.length))
    stream.send(body)
    const [, got] = await Promise.all([stream.close().catch(() => {}), readToEnd(stream)])
    return got
  }
  const frames = async (addr, protocol, text) => {
    const { bytes, end } = await exchange(addr, protocol, text)
    const { pieces, trailing } = split(bytes)
    return { frames: pieces.map(String), trailing, end }
  }
  const target = (addr) => multiaddr(addr).getComponents().findLast((c) => c.name === 'p2p').value
  const auth = (cmd) => cmd.auth ?? proof(cmd.key, self, target(cmd.addr))
  const message = (type, payload) => JSON.stringify({ type, payload })

  const ops = {
    dial: async (cmd) => { await node.dial(multiaddr(cmd.addr)); return {} },
    serveHello: async () => { await serveHello(); return {} },
    proof: async (cmd) => ({ public: publicID(cmd.key), proof: proof(cmd.key, cmd.from ?? self, cmd.to) }),
    hello: async (cmd) => frames(cmd.addr, HELLO,
      message('hello', { proofs: cmd.proofs ?? [proof(cmd.key, self, target(cmd.addr))] })),
    index: async (cmd) => {
      const payload = { folder: publicID(cmd.key), auth: auth(cmd) }
      if (cmd.ifNoneMatch?.length) payload.if_none_match = cmd.ifNoneMatch
      return frames(cmd.addr, INDEX, message('index_request', payload))
    },
    block: async (cmd) => frames(cmd.addr, BLOCK, message('block_request', {
      folder: publicID(cmd.key),
      auth: auth(cmd),
      file_path: cmd.path,
      offset: cmd.offset,
      size: cmd.size,
      hash: cmd.hash
    })),
    transfer: async (cmd) => {
      const { bytes, end } = await exchange(cmd.addr, TRANSFER, message('file_transfer_req', {
        folder: publicID(cmd.key),
        auth: auth(cmd),
        file_path: cmd.path,
        blocks: cmd.blocks.map((b) => ({ offset: b.offset, size: b.size, hash: b.hash }))
      }))
      const { pieces, trailing } = split(bytes)
      return { chunks: pieces.map((p) => p.toString('base64')), trailing, end }
    },
    notify: async (cmd) => {
      const stream = await node.dialProtocol(multiaddr(cmd.addr), NOTIFY)
      const text = Buffer.from(message('index_notify', { folder: publicID(cmd.key), auth: auth(cmd), etag: cmd.etag }))
      stream.send(lengthPrefix(text.length))
      stream.send(text)
      const [, got] = await Promise.all([stream.close(), readToEnd(stream)])
      return { received: got.bytes.length, end: got.end }
    },
    send: async (cmd) => frames(cmd.addr, cmd.protocol, cmd.text),
    serve: async (cmd) => {
      const files = new Map(cmd.files.map((f) => [f.path, Buffer.from(f.base64, 'base64')]))
      const answer = (stream, text) => {
        stream.send(lengthPrefix(Buffer.byteLength(text)))
        stream.send(Buffer.from(text))
      }
      await node.handle(INDEX, async (stream) => {
        try {
          await readToEnd(stream)
          answer(stream, `{"type":"index_response","payload":{"status":"ok","etag":${JSON.stringify(cmd.etag)},"files":${cmd.index}}}`)
          await stream.close()
          log({ event: 'served', protocol: INDEX })
        } catch (err) { stream.abort(err) }
      })
      await node.handle(TRANSFER, async (stream) => {
        try {
          const { bytes } = await readToEnd(stream)
          const req = JSON.parse(String(split(bytes).pieces[0])).payload
          const data = files.get(req.file_path)
          if (data === undefined) throw new Error(`no file ${req.file_path}`)
          for (const b of req.blocks) {
            const chunk = data.subarray(b.offset, b.offset + b.size)
            stream.send(lengthPrefix(chunk.length))
            stream.send(chunk)
          }
          await stream.close()
          log({ event: 'served', protocol: TRANSFER, path: req.file_path, blocks: req.blocks.length })
        } catch (err) { stream.abort(err) }
      })
      return {}
    }
  }

  process.on('SIGTERM', () => { node.stop().finally(() => process.exit(0)) })
  out({ peerId: self, addrs: node.getMultiaddrs().map((a) => a.toString()) })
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
