// A tiny static server for the built page, on 127.0.0.1 only. It answers the
// way the native shell does: the content-security policy on HTML, a
// JavaScript type for modules, and index.html for any path it does not have.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "img-src 'self' data:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.webp': 'image/webp',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
};

async function readFromDist(urlPath) {
  const rel = decodeURIComponent(urlPath.split('?')[0]).replace(/^\/+|\/+$/g, '') || 'index.html';
  const file = path.resolve(DIST, rel);
  if (file.startsWith(DIST + path.sep)) {
    try {
      return { file, body: await fs.readFile(file) };
    } catch {
      // fall through to the page itself
    }
  }
  const index = path.join(DIST, 'index.html');
  return { file: index, body: await fs.readFile(index) };
}

/** Starts the server; resolves to { url, requests, close }. */
export async function serveDist() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    try {
      const { file, body } = await readFromDist(req.url ?? '/');
      const ext = path.extname(file);
      const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
      if (ext === '.html') headers['Content-Security-Policy'] = CSP;
      res.writeHead(200, headers);
      res.end(body);
    } catch (err) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(err));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
