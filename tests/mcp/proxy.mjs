// A loopback proxy for runners that cannot send a token: it forwards every
// request to MCP_TARGET (host:port) with "Authorization: Bearer $MCP_TOKEN"
// added and every other header, Host and Origin included, as sent.
import http from 'node:http';

export function startProxy(target, token) {
  const [host, port] = target.split(':');
  const server = http.createServer((request, response) => {
    const headers = { ...request.headers, authorization: `Bearer ${token}` };
    const upstream = http.request({ host, port: Number(port), method: request.method, path: request.url, headers },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      });
    upstream.on('error', () => { response.writeHead(502); response.end(); });
    request.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
