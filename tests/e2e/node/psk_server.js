// A WebSocket server over TLS 1.2 with the encrypted relay's pre-shared key, for the companion
// client's tests. It accepts only the relay's PSK identity and acts on text commands of its client:
//   echo:<text>  send the text back           badutf8   send a text frame that is not UTF-8
//   binary:<n>   send n bytes 0, 1, 2, ...     ping      ping, then report the pong as "pong:<data>"
//   close:<code>:<reason>  close with a frame (code "none": a close frame without payload;
//                          codes ws refuses to send are written as a raw frame)
//   drop         destroy the socket without a close frame
//   later:<ms>   close with 1000 after the time
//   hold:<ms>:<close|drop>  stop reading, then after the time close with a 1000 frame or drop
//
//   node psk_server.js <token>
// Prints "port <n>" once listening, "handshake-error" for each failed handshake, "pong:<data>" and
// "gone" when a client's socket has closed.
'use strict';
const crypto = require('crypto');
const https = require('https');
const WebSocket = require('ws');

const token = process.argv[2];
const identity = 'tazu-relay-psk-v1';
const key = crypto.createHmac('sha256', Buffer.from(token, 'utf8')).update(identity).digest();

const server = https.createServer({
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.2',
  ciphers: 'ECDHE-PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256',
  pskCallback: (socket, id) => (id === identity ? key : null),
});
server.on('tlsClientError', () => console.log('handshake-error'));
const wss = new WebSocket.WebSocketServer({ server });

function closeFrame(code, reason) {
  const payload = Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason, 'utf8')]);
  return Buffer.concat([Buffer.from([0x88, payload.length]), payload]);
}

wss.on('connection', (ws) => {
  ws.on('pong', (data) => console.log(`pong:${data.toString()}`));
  ws.on('close', () => console.log('gone'));
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      ws.send(data, { binary: true });
      return;
    }
    const text = data.toString();
    const [command, ...rest] = text.split(':');
    const arg = rest.join(':');
    if (command === 'echo') {
      ws.send(arg);
    } else if (command === 'badutf8') {
      ws.send(Buffer.from([0x61, 0xff, 0x62]), { binary: false });
    } else if (command === 'binary') {
      ws.send(Buffer.from([...Array(Number(arg)).keys()].map((i) => i & 0xff)), { binary: true });
    } else if (command === 'ping') {
      ws.ping('p1');
    } else if (command === 'close') {
      const [code, ...reasonParts] = arg.split(':');
      const reason = reasonParts.join(':');
      if (code === 'none') {
        ws.close();
      } else if (Number(code) >= 3000 || [1000, 1001, 1011, 1012, 1013].includes(Number(code))) {
        ws.close(Number(code), reason);
      } else {
        ws._socket.write(closeFrame(Number(code), reason));
        setTimeout(() => ws.terminate(), 200);
      }
    } else if (command === 'drop') {
      ws._socket.destroy();
    } else if (command === 'later') {
      setTimeout(() => ws.close(1000, 'later'), Number(arg));
    } else if (command === 'hold') {
      const [ms, end] = arg.split(':');
      ws._socket.pause();
      setTimeout(() => {
        if (end === 'close') {
          ws._socket.write(closeFrame(1000, 'held'));
          setTimeout(() => ws._socket.destroy(), 200);
        } else {
          ws._socket.destroy();
        }
      }, Number(ms));
    }
  });
});

server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
setTimeout(() => process.exit(0), 120000).unref();
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
