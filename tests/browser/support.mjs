// Shared pieces of the browser tests: the headless Chromium, a certificate made for the run, loopback
// fakes that record what they were asked, the console watch, and the programs under test.
import { execFileSync, spawn } from "node:child_process";
import { createHash, createPublicKey } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Chromium: the file named by ZT_CHROMIUM, else "chromium" on PATH (Debian's package).
export function chromiumPath() {
  const named = process.env.ZT_CHROMIUM;
  const candidates = named
    ? [named]
    : (process.env.PATH || "").split(path.delimiter).filter(Boolean).map((d) => path.join(d, "chromium"));
  for (const file of candidates) {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // next one
    }
  }
  throw new Error(
    `Chromium was not found (${named ? `ZT_CHROMIUM=${named}` : "no chromium on PATH"}): ` +
      "scripts/setup installs Debian's chromium package, which these tests need.");
}

async function playwrightChromium() {
  try {
    return (await import("playwright-core")).chromium;
  } catch (e) {
    throw new Error(
      "playwright-core is missing from tests/browser/node_modules: scripts/setup installs it " +
        `(npm ci in tests/browser). ${e.message}`);
  }
}

// Starts headless Chromium. `hosts` are mapped onto the loopback port `port`, and the certificate
// whose public key hash is `spki` is accepted: that one only, for this browser only.
export async function launchChromium({ hosts = [], port = 0, spki = "" } = {}) {
  const chromium = await playwrightChromium();
  const executablePath = chromiumPath();
  // The machine has no network: nothing of Chromium's own may try to reach out.
  const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-quic", "--no-first-run", "--disable-gpu"];
  if (hosts.length > 0) {
    args.push("--host-resolver-rules=" + hosts.map((h) => `MAP ${h} 127.0.0.1:${port}`).join(", "));
  }
  if (spki) args.push(`--ignore-certificate-errors-spki-list=${spki}`);
  try {
    return await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
  } catch (e) {
    throw new Error(`Chromium (${executablePath}) did not start: ${e.message}`);
  }
}

// A self-signed certificate for `hosts`, made with openssl in `dir`, and the base64 SHA-256 hash
// of its public key, the form Chromium's certificate allow-list takes.
export function makeCertificate(dir, hosts) {
  const keyFile = path.join(dir, "key.pem");
  const certFile = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj", `/CN=${hosts[0]}`,
    "-addext", "subjectAltName=" + hosts.map((h) => `DNS:${h}`).join(",")], { stdio: ["ignore", "ignore", "pipe"] });
  const key = fs.readFileSync(keyFile);
  const der = createPublicKey(key).export({ type: "spki", format: "der" });
  return { key, cert: fs.readFileSync(certFile), spki: createHash("sha256").update(der).digest("base64") };
}

// A loopback HTTP(S) server whose replies the test sets per method and path. Every request is
// recorded with its host, path, query, headers and body.
export class FakeServer {
  constructor(tls) {
    this.routes = new Map();
    this.requests = [];
    const handle = (req, res) => this.#handle(req, res);
    this.server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handle) : http.createServer(handle);
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(0, "127.0.0.1", resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  get base() { return `http://127.0.0.1:${this.port}`; }

  // handler(request) gives { status, type, body, headers } or the body text alone (200, HTML).
  on(method, pathname, handler) { this.routes.set(`${method} ${pathname}`, handler); }

  requestsTo(pathname) { return this.requests.filter((r) => r.path === pathname); }

  #handle(req, res) {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://placeholder");
      const request = { method: req.method, host: req.headers.host, path: url.pathname,
        query: [...url.searchParams], headers: req.headers, body: Buffer.concat(chunks).toString("utf8") };
      this.requests.push(request);
      const handler = this.routes.get(`${req.method} ${url.pathname}`);
      let reply = { status: 404, type: "text/plain", body: "not here" };
      try {
        if (handler) reply = await handler(request);
        if (typeof reply === "string") reply = { body: reply };
      } catch (e) {
        reply = { status: 500, type: "text/plain", body: String(e) };
      }
      res.writeHead(reply.status || 200, {
        "Content-Type": reply.type || "text/html; charset=utf-8", "Cache-Control": "no-store",
        ...(reply.headers || {}) });
      res.end(reply.body || "");
    });
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// What a page writes to its console (errors and warnings, its own and the browser's, from every
// frame) and the script errors it raises.
export function watchConsole(page) {
  const seen = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") {
      seen.push({ kind: m.type(), text: m.text(), url: m.location().url || "" });
    }
  });
  page.on("pageerror", (e) => seen.push({ kind: "pageerror", text: String((e && e.stack) || e), url: "" }));
  return seen;
}

// Messages that every sign-in page gives: the icon the browser asks for and the server does not
// have, and Chromium's warning about a frame allowed both scripts and its own origin.
const tolerated = [
  (m) => /\/favicon\.ico/.test(m.url) || /\/favicon\.ico/.test(m.text),
  (m) => m.kind === "warning" && /allow-scripts/.test(m.text) && /allow-same-origin/.test(m.text),
];

// Fails unless the messages seen are the tolerated ones and those `expected` (regular expressions),
// each of which must have been seen.
export function checkConsole(assert, seen, expected = []) {
  const unexpected = seen.filter((m) => !tolerated.some((t) => t(m)) && !expected.some((re) => re.test(m.text)));
  assert.deepEqual(unexpected, [], "the page's console");
  for (const re of expected) {
    assert.ok(seen.some((m) => re.test(m.text)), `no console message matches ${re}; seen: ${JSON.stringify(seen)}`);
  }
}

const running = new Set();

// Starts a built program; `done` resolves with its exit status and what it wrote. It is killed
// after `timeoutMs`, so that a sign-in that hangs ends the test.
// An `env` value of null removes that variable.
export function startProgram(file, args, env, timeoutMs = 60000) {
  const merged = { ...process.env, ...env };
  for (const [name, value] of Object.entries(merged)) if (value === null || value === undefined) delete merged[name];
  const child = spawn(file, args, { env: merged, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const done = new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { err += d; });
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("error", (e) => { clearTimeout(timer); reject(new Error(`${file} did not start: ${e.message}`)); });
    child.on("close", (code, signal) => {
      running.delete(child);
      clearTimeout(timer);
      resolve({ code, signal, out, err });
    });
  });
  return { child, done };
}

// Ends the programs that a failed test left waiting, and waits until they have ended.
export function stopPrograms() {
  return Promise.all([...running].map((child) => new Promise((resolve) => {
    child.once("close", resolve);
    child.kill("SIGKILL");
  })));
}

// `promise`, or a failure naming `what` when it has not settled within `ms`.
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Waits until `file` exists and returns its text; `what` names it in the failure.
export async function waitForFile(file, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return fs.readFileSync(file, "utf8");
    } catch {
      if (Date.now() > end) throw new Error(`${what} did not come within ${timeoutMs} ms (${file})`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

export function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

// A built program whose path the build passes in the environment variable `name`.
export function builtProgram(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} is not set: ctest passes the built program's path`);
  fs.accessSync(file, fs.constants.X_OK);
  return file;
}

// The directory of these tests.
export const here = path.dirname(fileURLToPath(import.meta.url));
