#!/usr/bin/env node
// The TALVORA connector for assistants: an MCP server on standard input and output that lists the
// editor's tools and forwards each call to the editor's connector on this computer
// (http://127.0.0.1:<port>, port 3927 unless TALVORA_CONNECTOR_PORT says otherwise).
//
// Every request carries the editor's secret token ("Authorization: Bearer …"), read from the file the
// editor writes at its start: $XDG_RUNTIME_DIR/TALVORA/connector-token, or without XDG_RUNTIME_DIR
// TALVORA/connector-token in $XDG_STATE_HOME (~/.local/state when unset).
//
// The tool list comes from the editor itself (its "talvora_tools" tool); while the editor is not
// running, the two tools every editor has are listed, and calls answer that TALVORA is not running.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const VERSION = '1.0.0';

function connectorPort(text) {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : 3927;
}

const PORT = connectorPort(process.env.TALVORA_CONNECTOR_PORT);
// Longer than the editor's own longest wait (900 s), so that its time-out answer arrives first.
const REQUEST_TIMEOUT_MS = 960000;

const BUILT_IN_TOOLS = [
  {
    name: 'talvora_status',
    description: 'Whether a picture is open in TALVORA, its name and size, and whether a drawing is running.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'talvora_open_file',
    description: 'Opens a picture file (PNG, JPEG, GIF, BMP, TIFF, HEIC, WebP, PSD, PDF or AVIF) in TALVORA and waits until it is shown.',
    inputSchema: {
      type: 'object',
      properties: { path: { type: 'string', description: 'The full path of the file; may start with ~.' } },
      required: ['path'],
    },
  },
];

class NotRunning extends Error {}

function tokenFile(env) {
  const absolute = (v) => typeof v === 'string' && v.startsWith('/');
  const base = absolute(env.XDG_RUNTIME_DIR) ? env.XDG_RUNTIME_DIR
    : absolute(env.XDG_STATE_HOME) ? env.XDG_STATE_HOME
      : path.join(env.HOME || os.homedir(), '.local', 'state');
  return path.join(base, 'TALVORA', 'connector-token');
}

// Read for every request: the editor makes a new token at each start.
function token() {
  try {
    return fs.readFileSync(tokenFile(process.env), 'utf8').trim();
  } catch {
    return '';
  }
}

// One request to the connector; resolves to its JSON answer.
function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body), 'utf8');
    const headers = data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {};
    const secret = token();
    if (secret) headers.Authorization = `Bearer ${secret}`;
    const req = http.request({ host: '127.0.0.1', port: PORT, method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        try {
          resolve(JSON.parse(text));
        } catch {
          reject(new Error(`TALVORA answered something that is not JSON (status ${res.statusCode}).`));
        }
      });
      res.on('error', reject);
    });
    req.setTimeout(REQUEST_TIMEOUT_MS, () => req.destroy(new Error('TALVORA did not answer in time.')));
    req.on('error', (e) => {
      if (e.code === 'ECONNREFUSED') reject(new NotRunning('TALVORA is not running: start it and try again.'));
      else reject(e);
    });
    req.end(data);
  });
}

function callTool(name, input) {
  if (name === 'talvora_status') return request('GET', '/api/talvora/status');
  return request('POST', '/api/talvora/call', { name, input });
}

// The editor's tools, with the natively run ones added when the editor does not list them.
async function listTools() {
  let tools = [];
  try {
    const answer = await callTool('talvora_tools', {});
    if (answer && answer.ok !== false && Array.isArray(answer.tools)) {
      tools = answer.tools.filter((t) => t && typeof t.name === 'string' && t.name);
    }
  } catch {
    // Not running or not answering: the built-in list below.
  }
  for (const t of BUILT_IN_TOOLS) if (!tools.some((x) => x.name === t.name)) tools.push(t);
  return tools.map((t) => ({
    name: t.name,
    description: typeof t.description === 'string' ? t.description : '',
    inputSchema: t.inputSchema && t.inputSchema.type === 'object' ? t.inputSchema : { type: 'object', properties: {} },
  }));
}

// The editor's answer as tool content: a picture in "png" becomes an image, the rest JSON text.
function toContent(answer) {
  const content = [];
  if (answer && typeof answer === 'object' && typeof answer.png === 'string') {
    const { png, ...rest } = answer;
    content.push({ type: 'image', data: png, mimeType: 'image/png' });
    content.push({ type: 'text', text: JSON.stringify(rest) });
  } else {
    content.push({ type: 'text', text: JSON.stringify(answer) });
  }
  return { content, isError: !!(answer && answer.ok === false) };
}

function createServer() {
  const server = new Server({ name: 'talvora-connector', version: VERSION }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: await listTools() }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const input = req.params.arguments && typeof req.params.arguments === 'object' ? req.params.arguments : {};
    try {
      return toContent(await callTool(req.params.name, input));
    } catch (e) {
      return { content: [{ type: 'text', text: e.message }], isError: true };
    }
  });
  return server;
}

await createServer().connect(new StdioServerTransport());
