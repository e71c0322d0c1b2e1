// A Discord client stand-in on "discord-ipc-0" in a folder: answers every frame (opcode, length,
// JSON) with one frame and keeps what it was sent.
import net from 'node:net';
import path from 'node:path';

export async function startFakeDiscord(dir) {
  const frames = [];
  const server = net.createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 8) {
        const opcode = pending.readUInt32LE(0);
        const length = pending.readUInt32LE(4);
        if (pending.length < 8 + length) break;
        const body = JSON.parse(pending.subarray(8, 8 + length).toString('utf8'));
        pending = pending.subarray(8 + length);
        frames.push({ opcode, body });
        const reply = Buffer.from(JSON.stringify(opcode === 0 ? { cmd: 'DISPATCH', evt: 'READY', data: { v: 1 } } : { cmd: body.cmd, nonce: body.nonce, evt: null, data: {} }));
        const header = Buffer.alloc(8);
        header.writeUInt32LE(1, 0);
        header.writeUInt32LE(reply.length, 4);
        socket.write(Buffer.concat([header, reply]));
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path.join(dir, 'discord-ipc-0'), resolve);
  });
  return {
    frames,
    activities: () => frames.filter((f) => f.opcode === 1 && f.body.cmd === 'SET_ACTIVITY').map((f) => f.body.args.activity),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
