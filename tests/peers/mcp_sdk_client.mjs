// Drives an MCP server with the MCP SDK's own client, for the end-to-end
// tests of `zelk mcp serve`.
//   node mcp_sdk_client.mjs stdio '<ops>' <command> [args...]   (the server gets this process's environment)
//   node mcp_sdk_client.mjs http '<ops>' <url> <token>
//   node mcp_sdk_client.mjs http-pool '<ops>' <url> <token>  (as http, through a pool of its own that keeps
//                                                            idle connections a minute unless told less)
// <ops> is a JSON array of operations, run in order:
//   {"op": "serverInfo"}                      the initialize answer as the client kept it
//   {"op": "listTools", "cursor"?: text}
//   {"op": "callTool", "name": text, "arguments"?: object, "filler"?: {"argument": name, "bytes": n},
//    "timeout"?: ms}                          filler: one more argument of n bytes "x", too long for a command line;
//                                             timeout: the client cancels the call when it has no answer by then
//   {"op": "parallel", "ops": [...]}          the operations at once; their results in order
//   {"op": "session"}                         the HTTP session id
//   {"op": "sleep", "ms": n}                  waits n milliseconds
//   {"op": "idle"}                            (http-pool) waits until an idle connection of the pool ends: the
//                                             reason, "socket idle timeout" when the pool closed it first
// Prints one JSON document {"results": [...], "errors": [...], "stderr": text}: each result is
// {"result": value} or {"error": {"code": number, "message": text}}; errors are the client's own (a
// cancellation it could not send, for one), as texts.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Agent, fetch as poolFetch } from "undici";

const [mode, opsText, ...rest] = process.argv.slice(2);
const ops = JSON.parse(opsText);

let transport;
let pool;
let stderr = "";
if (mode === "stdio") {
  const [command, ...args] = rest;
  transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "pipe" });
  transport.stderr?.on("data", (chunk) => {
    stderr += chunk.toString();
  });
} else {
  const [url, token] = rest;
  const options = { requestInit: { headers: { Authorization: `Bearer ${token}` } } };
  if (mode === "http-pool") {
    pool = new Agent({ keepAliveTimeout: 60000, keepAliveMaxTimeout: 60000 });
    options.fetch = (input, init) => poolFetch(input, { ...init, dispatcher: pool });
  }
  transport = new StreamableHTTPClientTransport(new URL(url), options);
}

const client = new Client({ name: "zelk-tests", version: "1.0.0" });
const errors = [];
client.onerror = (error) => errors.push(String(error?.message ?? error));

function failure(error) {
  const code = typeof error?.code === "number" ? error.code : null;
  let message = String(error?.message ?? error);
  const prefix = `MCP error ${code}: `;
  if (message.startsWith(prefix)) message = message.slice(prefix.length);
  return { error: { code, message } };
}

async function run(op) {
  try {
    switch (op.op) {
      case "serverInfo":
        return {
          result: { serverVersion: client.getServerVersion(), capabilities: client.getServerCapabilities() },
        };
      case "listTools":
        return { result: await client.listTools(op.cursor === undefined ? undefined : { cursor: op.cursor }) };
      case "callTool": {
        const args = op.filler ? { ...op.arguments, [op.filler.argument]: "x".repeat(op.filler.bytes) } : op.arguments;
        const options = op.timeout === undefined ? undefined : { timeout: op.timeout };
        return { result: await client.callTool({ name: op.name, arguments: args }, undefined, options) };
      }
      case "parallel":
        return { result: await Promise.all(op.ops.map(run)) };
      case "session":
        return { result: transport.sessionId ?? null };
      case "sleep":
        await new Promise((resolve) => setTimeout(resolve, op.ms));
        return { result: null };
      case "idle":
        return { result: await new Promise((resolve) => pool.once("disconnect", (origin, targets, error) => resolve(error?.message ?? null))) };
      default:
        return { error: { code: null, message: `unknown op ${op.op}` } };
    }
  } catch (error) {
    return failure(error);
  }
}

const results = [];
try {
  await client.connect(transport);
  for (const op of ops) results.push(await run(op));
} catch (error) {
  results.push(failure(error));
}
await client.close();
process.stdout.write(JSON.stringify({ results, errors, stderr }) + "\n");
