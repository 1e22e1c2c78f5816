// Measures an MCP server over stdio with the MCP SDK's client: tools/list
// round trips per second (one at a time, and 64 in flight), and the latency
// of one tool call, p50 and p99, over a number of calls one at a time.
//   node mcp_stdio_bench.mjs <tool> '<arguments>' <seconds> <calls> <command> [args...]
// Prints one JSON object.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, "..", "..", "tests", "peers", "node_modules");
const require = createRequire(path.join(peers, "x.js"));
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const [tool, argumentsText, seconds, calls, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "ignore" });
const client = new Client({ name: "zelk-bench", version: "1.0.0" });
await client.connect(transport);

async function rate(inFlight) {
  const until = performance.now() + Number(seconds) * 1000;
  let done = 0;
  const started = performance.now();
  while (performance.now() < until) {
    await Promise.all(Array.from({ length: inFlight }, () => client.listTools()));
    done += inFlight;
  }
  return done / ((performance.now() - started) / 1000);
}

for (let i = 0; i < 50; i++) await client.listTools();
const listSequential = await rate(1);
const listInFlight = await rate(64);

const toolArguments = JSON.parse(argumentsText);
for (let i = 0; i < 5; i++) await client.callTool({ name: tool, arguments: toolArguments });
const times = [];
for (let i = 0; i < Number(calls); i++) {
  const t = performance.now();
  const result = await client.callTool({ name: tool, arguments: toolArguments });
  times.push(performance.now() - t);
  if (result.isError) throw new Error(`call failed: ${JSON.stringify(result)}`);
}
times.sort((a, b) => a - b);
const quantile = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
await client.close();
process.stdout.write(
  JSON.stringify({ list_per_second: listSequential, list_per_second_64: listInFlight, call_p50_ms: quantile(0.5), call_p99_ms: quantile(0.99) }) + "\n",
);
