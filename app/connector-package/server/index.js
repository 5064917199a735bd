#!/usr/bin/env node
// The TALVORA connector for assistants: an MCP server on standard input and output that lists the
// editor's tools and forwards each call to the editor's connector on this computer
// (http://127.0.0.1:<port>, port 3927 unless TALVORA_CONNECTOR_PORT says otherwise).
//
// Every request carries the editor's secret token ("Authorization: Bearer …"), read from the file the
// editor writes at its start: $XDG_RUNTIME_DIR/TALVORA/connector-token, or without XDG_RUNTIME_DIR
// TALVORA/connector-token in $XDG_STATE_HOME (~/.local/state when unset).
//
// The token goes only to the user's own editor. Before each request the server makes sure of whom it
// talks to: the program listening on the port must belong to this user (the kernel's socket table, where
// it can be read), and it must answer a fresh challenge with the proof only the token's holder can give
// (GET /api/talvora/hello, "X-Talvora-Challenge: <64 hex digits>", answered with HMAC-SHA256 keyed with
// the token over "TALVORA connector " and the challenge). Without both, nothing is sent and the
// assistant hears why.
//
// The tool list comes from the editor itself (its "talvora_tools" tool); while the editor is not
// running, the two tools every editor has are listed, and calls answer that TALVORA is not running.
import crypto from 'node:crypto';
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

class NotProven extends Error {}

const notProven = () => new NotProven(
  `The program on TALVORA's connector port ${PORT} did not prove that it is your TALVORA, so the token was not `
  + 'sent: restart TALVORA (its token may have changed), or quit the program that holds the port.');

// The owners of the sockets listening on the port for 127.0.0.1 (also through any address), from the
// kernel's tables; empty where they cannot be read.
function listenerOwners(port) {
  const owners = new Set();
  const takes = {
    '/proc/net/tcp': (a) => a === '0100007F' || a === '00000000',
    '/proc/net/tcp6': (a) => /^0{32}$/.test(a) || a === '0000000000000000FFFF00000100007F',
  };
  for (const [table, accepts] of Object.entries(takes)) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 8 || f[3] !== '0A') continue; // 0A: listening
      const [address, hexPort] = f[1].split(':');
      if (parseInt(hexPort, 16) === port && accepts(address.toUpperCase())) owners.add(Number(f[7]));
    }
  }
  return owners;
}

// One HTTP exchange with the connector; resolves to its status and JSON answer.
function exchange(method, path, headers, data) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: PORT, method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        try {
          resolve({ status: res.statusCode, answer: JSON.parse(text) });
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

// Whether the listener is this user's TALVORA, holder of `secret`; throws when it is not.
async function proveListener(secret) {
  const uid = typeof process.getuid === 'function' ? process.getuid() : undefined;
  if (uid !== undefined) {
    for (const owner of listenerOwners(PORT)) if (owner !== uid) throw notProven();
  }
  const challenge = crypto.randomBytes(32).toString('hex');
  let reply;
  try {
    reply = await exchange('GET', '/api/talvora/hello', { 'X-Talvora-Challenge': challenge });
  } catch (e) {
    if (e instanceof NotRunning) throw e;
    throw notProven();
  }
  const expected = crypto.createHmac('sha256', secret).update(`TALVORA connector ${challenge}`).digest();
  const proof = reply.answer && typeof reply.answer.proof === 'string' ? reply.answer.proof : '';
  const got = /^[0-9a-f]{64}$/.test(proof) ? Buffer.from(proof, 'hex') : Buffer.alloc(0);
  if (got.length !== expected.length || !crypto.timingSafeEqual(got, expected)) throw notProven();
}

// One request to the connector, once the listener has proven itself; resolves to its JSON answer.
async function request(method, path, body) {
  const secret = token();
  if (!secret) throw new NotRunning('TALVORA is not running: start it and try again.');
  await proveListener(secret);
  const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body), 'utf8');
  const headers = data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {};
  headers.Authorization = `Bearer ${secret}`;
  return (await exchange(method, path, headers, data)).answer;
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
