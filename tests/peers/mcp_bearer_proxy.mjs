// A loopback HTTP proxy for clients that cannot send the bearer token of
// `zelk mcp serve --http-listen`: every request is passed on unchanged to
// the target (its Host header kept, so the server still judges the client's
// Host) with "Authorization: Bearer <token>" added, and the answer, event
// streams included, is passed back as it comes.
// Usage: node mcp_bearer_proxy.mjs <target-port> <token>; prints "port=<n>".
import http from "node:http";

const [targetPort, token] = process.argv.slice(2);

const server = http.createServer((request, response) => {
  const headers = { ...request.headers, authorization: `Bearer ${token}` };
  const forward = http.request(
    { host: "127.0.0.1", port: Number(targetPort), method: request.method, path: request.url, headers },
    (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    },
  );
  forward.on("error", () => response.destroy());
  request.pipe(forward);
  response.on("close", () => forward.destroy());
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`port=${server.address().port}\n`);
});
