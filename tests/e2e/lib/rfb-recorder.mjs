// A small RFB server on the VNC port that shows a plain framebuffer and notes every
// pointer event, key event and clipboard text its viewers send, in order:
//   { pointer: [mask, x, y] } | { key: [down, keysym] } | { cut: text }
import { vncPort, listenOnVnc } from './screen.mjs';

const be16 = (n) => Buffer.from([(n >> 8) & 0xff, n & 0xff]);
const be32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b;
};

function serverInit(width, height, name) {
  // 32 bits per pixel, depth 24, little-endian, true colour, 8 bits each at 16, 8, 0.
  const format = Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0]);
  const text = Buffer.from(name, 'utf8');
  return Buffer.concat([be16(width), be16(height), format, be32(text.length), text]);
}

function wholeFrame(width, height) {
  const header = Buffer.concat([Buffer.from([0, 0]), be16(1), be16(0), be16(0), be16(width), be16(height), be32(0)]);
  return Buffer.concat([header, Buffer.alloc(width * height * 4, 0x60)]);
}

export async function startRecorder({ width = 400, height = 300, name = 'Recorder' } = {}) {
  const events = [];
  const serve = (socket) => {
    let input = Buffer.alloc(0);
    let stage = 'version';
    const take = (n) => {
      const part = input.subarray(0, n);
      input = input.subarray(n);
      return part;
    };
    // How many bytes the next client message holds, once enough has arrived to tell.
    const messageLength = () => {
      if (input.length < 1) return null;
      switch (input[0]) {
        case 0: return 20;                                            // SetPixelFormat
        case 2: return input.length < 4 ? null : 4 + 4 * input.readUInt16BE(2);  // SetEncodings
        case 3: return 10;                                            // FramebufferUpdateRequest
        case 4: return 8;                                             // KeyEvent
        case 5: return 6;                                             // PointerEvent
        case 6: return input.length < 8 ? null : 8 + Math.abs(input.readInt32BE(4)); // ClientCutText
        default: throw new Error(`the viewer sent an unknown message type ${input[0]}`);
      }
    };
    socket.on('data', (data) => {
      input = Buffer.concat([input, data]);
      for (;;) {
        if (stage === 'version') {
          if (input.length < 12) return;
          take(12);
          socket.write(Buffer.from([1, 1]));  // one security type: None
          stage = 'security';
        } else if (stage === 'security') {
          if (input.length < 1) return;
          take(1);
          socket.write(be32(0));
          stage = 'init';
        } else if (stage === 'init') {
          if (input.length < 1) return;
          take(1);
          socket.write(serverInit(width, height, name));
          stage = 'normal';
        } else {
          const length = messageLength();
          if (length === null || input.length < length) return;
          const m = take(length);
          if (m[0] === 3 && m[1] === 0) socket.write(wholeFrame(width, height));
          if (m[0] === 4) events.push({ key: [m[1], m.readUInt32BE(4)] });
          if (m[0] === 5) events.push({ pointer: [m[1], m.readUInt16BE(2), m.readUInt16BE(4)] });
          if (m[0] === 6) events.push({ cut: m.subarray(8).toString('latin1') });
        }
      }
    });
    socket.write('RFB 003.008\n');
  };
  const server = await listenOnVnc(serve);
  return { events, port: vncPort, close: () => server.close() };
}
