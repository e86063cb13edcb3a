// "The internet" inside the test's network namespace: a listener on port 53 of every address, which
// 8.8.8.8 reaches once something (the fake nmcli) puts that address on loopback.
import { createServer, type Server } from 'node:net';

export async function listenForInternetCheck(): Promise<Server> {
  const server = createServer((socket) => socket.end());
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(53, '0.0.0.0', () => resolve());
  });
  return server;
}
