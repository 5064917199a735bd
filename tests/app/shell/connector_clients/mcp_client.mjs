// An MCP client for the connector package: starts the package's server over stdio, lists its tools and
// calls a few of them through the running connector. Prints one JSON object with what it saw.
//   node mcp_client.mjs <unpacked package folder> [port] [draw | save <path>...]
// With "draw" it also draws a 64 by 64 picture from a prompt and reads the picture again; with "save" it
// saves the open picture at each path.
import { createRequire } from 'node:module';
import path from 'node:path';

const [pkgDir, port, draw, ...savePaths] = process.argv.slice(2);
if (!pkgDir) {
  console.error('usage: node mcp_client.mjs <unpacked package folder> [port]');
  process.exit(2);
}
// The SDK of the package itself, so that this checks what the package ships.
const require = createRequire(path.join(path.resolve(pkgDir), 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const env = { ...process.env };
if (port) env.TALVORA_CONNECTOR_PORT = port;
const transport = new StdioClientTransport({
  command: process.execPath,
  args: [path.join(pkgDir, 'server', 'index.js')],
  env,
  stderr: 'inherit',
});
const client = new Client({ name: 'talvora-connector-check', version: '1.0.0' });
await client.connect(transport);

const { tools } = await client.listTools();
const status = await client.callTool({ name: 'talvora_status', arguments: {} });
const echo = await client.callTool({ name: 'talvora_echo', arguments: { a: 1 } });
const open = await client.callTool({ name: 'talvora_open_file', arguments: { path: 'relative.png' } });
const picture = await client.callTool({ name: 'talvora_get_picture', arguments: {} });
let drawn, after;
if (draw === 'draw') {
  drawn = await client.callTool({ name: 'talvora_draw_prompt', arguments: { prompt: 'a red circle', width: 64, height: 64, steps: 4, seed: 1 } },
    undefined, { timeout: 280000 });
  after = await client.callTool({ name: 'talvora_get_picture', arguments: {} });
}
const saved = [];
if (draw === 'save') {
  for (const p of savePaths) saved.push(await client.callTool({ name: 'talvora_save', arguments: { path: p } }));
}
await client.close();

console.log(JSON.stringify({ server: client.getServerVersion(), tools: tools.map((t) => t.name), status, echo, open, picture, drawn, after, saved }));
