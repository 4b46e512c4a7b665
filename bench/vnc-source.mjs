// A VNC-like source for bench/screen.sh. Usage: node vnc-source.mjs <port>
// Each connection's first byte picks what it gets:
//   T + 8-byte length: that many bytes, sent as framebuffer-sized bursts as fast as the
//                      reader takes them;  L: every later byte echoed back (round trips);
//   I: nothing (an idle viewer).
import { createServer } from 'node:net';

const burst = Buffer.alloc(1280 * 800 * 4, 0x5a);  // one 1280 × 800 frame in 32-bit pixels
const port = Number(process.argv[2] ?? 5900);

function stream(socket, total) {
  let left = total;
  const more = () => {
    while (left > 0) {
      const piece = left >= burst.length ? burst : burst.subarray(0, left);
      left -= piece.length;
      if (!socket.write(piece)) return socket.once('drain', more);
    }
  };
  more();
}

createServer({ noDelay: true }, (socket) => {
  socket.on('error', () => {});
  let head = Buffer.alloc(0);
  const first = (data) => {
    head = Buffer.concat([head, data]);
    const mode = String.fromCharCode(head[0]);
    if (mode === 'T') {
      if (head.length < 9) return;
      socket.off('data', first);
      stream(socket, Number(head.readBigUInt64BE(1)));
    } else if (mode === 'L') {
      socket.off('data', first);
      if (head.length > 1) socket.write(head.subarray(1));
      socket.pipe(socket);
    } else {
      socket.off('data', first);
    }
  };
  socket.on('data', first);
}).listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
