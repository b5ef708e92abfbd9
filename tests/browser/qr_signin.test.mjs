// The QR sign-in page in a real browser. wx_qr_login serves the page and opens it through $BROWSER,
// which hands the address to this test; headless Chromium loads it and runs the page's own script.
// A loopback HTTPS fake, onto which the browser maps WeChat's fixed QR-connect host and the bridge
// host, plays WeChat's QR-connect page and the maker's bridge page; a loopback fake plays the open
// API that exchanges the code.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before, test } from "node:test";

import {
  FakeServer, builtProgram, checkConsole, here, launchChromium, makeCertificate, startProgram, tempDir,
  stopPrograms, waitForFile, watchConsole, within,
} from "./support.mjs";

const QR_HOST = "open.weixin.qq.com";
const BRIDGE_HOST = "www.zantaro.com";  // the host of the default redirect address
const BRIDGE_PATH = "/bridge/wx-code/";
const BRIDGE_URL = `https://${BRIDGE_HOST}${BRIDGE_PATH}`;
// A host whose name starts with the bridge's, and so its origin too: not the bridge.
const LOOKALIKE_HOST = `${BRIDGE_HOST}.example`;
// The page must carry this state through its script intact: non-ASCII text, a quote, a backslash
// and the end of a script element.
const STATE = '扫码"\\</script>';
const APPID = "wx-browser-test";
const TOKEN = "browser-token-7c6b5a";
const API_PATH = "/server-ver2.0/open-1.0/user/user/wx_code_login";
const FAILED = "本地程序接收授权码失败：";

let dir;
let site;  // the QR-connect and bridge pages, over HTTPS
let api;   // the open API
let blank; // an empty loopback page, on which each case's page waits for the sign-in page
let browser;
// What the QR-connect page does when it is loaded, one script per load: the user's part.
let qrScripts = [];

function qrPage(script) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>QR</title></head><body><p>QR</p>
<script>
var query = new URLSearchParams(location.search);
// The user confirmed on the phone: WeChat loads the redirect address in this frame.
function confirmSignIn(code) {
  location.href = query.get("redirect_uri") + "?" + new URLSearchParams({ code: code, state: query.get("state") });
}
// The bridge page without a code: the test has it post messages of its own.
function openBridge() { location.href = query.get("redirect_uri"); }
// A page of another origin, posing as the bridge, hands over its code first; then the user confirms.
function confirmAfterLookalike(origin, code, real) {
  var next = query.get("redirect_uri") + "?" + new URLSearchParams({ code: real, state: query.get("state") });
  location.href = origin + "${BRIDGE_PATH}?" + new URLSearchParams({ code: code, state: query.get("state"), next: next });
}
${script}
</script></body></html>`;
}

const BRIDGE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>bridge</title></head><body>
<script>
// Hands code and state to the sign-in page that frames this page, as an object or its JSON text.
function deliver(code, state, asText) {
  var data = { code: code, state: state };
  parent.postMessage(asText ? JSON.stringify(data) : data, "*");
}
var query = new URLSearchParams(location.search);
if (query.has("code")) deliver(query.get("code"), query.get("state"));
// As a page posing as the bridge: the code as text as well, then on to the next page.
if (query.has("next")) {
  deliver(query.get("code"), query.get("state"), true);
  location.href = query.get("next");
}
</script></body></html>`;

before(async () => {
  dir = tempDir("zt-qr-browser-");
  const tls = makeCertificate(dir, [QR_HOST, BRIDGE_HOST, LOOKALIKE_HOST]);
  site = await new FakeServer(tls).start();
  site.on("GET", "/connect/qrconnect", () => qrPage(qrScripts.shift() ?? ""));
  site.on("GET", BRIDGE_PATH, () => BRIDGE_PAGE);
  api = await new FakeServer().start();
  api.on("POST", API_PATH, () => ({
    type: "application/json",
    body: JSON.stringify({ errcode: 0, data: { tokenid: 41, token: TOKEN, uid: "u-7" } }),
  }));
  blank = await new FakeServer().start();
  blank.on("GET", "/blank", () => "<!doctype html><title>blank</title>");
  browser = await launchChromium({ hosts: [QR_HOST, BRIDGE_HOST, LOOKALIKE_HOST], port: site.port, spki: tls.spki });
});

// The case that is running: its program and its browser context.
let current = null;

// A case that failed leaves nothing running into the next one: its pages (which would load the
// next case's QR-connect page) and its program are ended first.
afterEach(async () => {
  const ending = current;
  current = null;
  await ending?.context.close().catch(() => {});
  await stopPrograms();
});

after(async () => {
  await stopPrograms();
  await browser?.close();
  await site?.close();
  await api?.close();
  await blank?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The code relays the page makes, with the reply each got (status null: no reply).
function watchCallbacks(page) {
  const list = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname !== "/wx-code-callback") return;
    const entry = { body: request.postData() };
    list.push(entry);
    entry.settled = (async () => {
      entry.headers = await request.allHeaders();
      const response = await request.response();
      entry.status = response ? response.status() : null;
    })().catch((e) => { entry.status = `unknown: ${e.message}`; });
  });
  return list;
}

// A page with its console and its relays watched.
async function watchedPage(context) {
  const page = await context.newPage();
  const seen = watchConsole(page);
  const callbacks = watchCallbacks(page);
  consoleOf.set(page, seen);
  return { page, seen, callbacks };
}

// Starts a sign-in: the program runs until the page relays a code or its wait ends. The browser's
// side is made ready first (the context, and a page already showing a loopback page, so that the
// sign-in page's own needs no new renderer): the program's wait runs from its start, and a loaded
// machine may take seconds for these.
async function startSignIn(name, { args = [], qr = [] } = {}) {
  const caseDir = path.join(dir, name);
  fs.mkdirSync(caseDir);
  const context = await browser.newContext();
  current = { context };
  // A page that does not get where it should fails its test, in time for the next case.
  context.setDefaultTimeout(20000);
  const ready = await watchedPage(context);
  await ready.page.goto(`${blank.base}/blank`);
  qrScripts = [...qr];
  site.requests.length = 0;
  api.requests.length = 0;
  const handover = path.join(caseDir, "address");
  const program = startProgram(builtProgram("ZT_WX_QR_LOGIN"), [
    "--server-root", `${api.base}/server-ver2.0/open-1.0/`, "--appid", APPID, "--state", STATE,
    "--token-dir", path.join(caseDir, "tokens"), "--show-token", "--timeout", "60", ...args,
  ], { BROWSER: path.join(here, "hand_over.sh"), ZT_HANDOVER_FILE: handover }, 90000);
  const ended = program.done.then((r) => {
    throw new Error(`wx_qr_login ended before it opened the page: ${JSON.stringify(r)}`);
  });
  const address = (await Promise.race([waitForFile(handover, "the sign-in page's address", 30000), ended])).trim();
  let unused = ready;
  return {
    address,
    context,
    tokenFile: path.join(caseDir, "tokens", "localStorage.json"),
    // The program's exit status and its printed record.
    async result() {
      const r = await within(program.done, 80000, "the end of wx_qr_login");
      let record;
      assert.doesNotThrow(() => { record = JSON.parse(r.out); }, `the record: ${r.out} ${r.err}`);
      return { code: r.code, record };
    },
    // The sign-in page (or `url`), in the page made ready for it first, then in new ones.
    async open(url = address) {
      const opened = unused ?? await watchedPage(context);
      unused = null;
      await opened.page.goto(url);
      return opened;
    },
  };
}

async function relays(callbacks) {
  await Promise.all(callbacks.map((c) => c.settled));
  return callbacks.map((c) => [c.body, c.status]);
}

const relayBody = (code) => JSON.stringify({ code, state: STATE });

// What the page wrote to its console, told with a wait that failed: a broken script shows there.
const consoleOf = new WeakMap();
async function telling(page, wait) {
  try {
    return await wait;
  } catch (e) {
    e.message += `\nthe page's console: ${JSON.stringify(consoleOf.get(page))}`;
    throw e;
  }
}

async function showsDonePage(page) {
  await telling(page, page.waitForURL((u) => u.pathname === "/done"));
  assert.equal(await page.title(), "登录完成");
  assert.equal(await page.textContent("h3"), "已完成微信登录");
}

async function failureShown(page) {
  await telling(page, page.waitForSelector("#status.err"));
  assert.equal(await page.getAttribute("#status", "class"), "status err");
  return page.textContent("#status");
}

// The frame of the sign-in page that shows the page at `prefix`, once it is there.
async function frameAt(page, prefix) {
  const find = async () => {
    for (const end = Date.now() + 10000; Date.now() < end;) {
      const frame = page.frames().find((f) => f.url().startsWith(prefix));
      if (frame) return frame;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no frame of the sign-in page shows ${prefix}`);
  };
  return telling(page, find());
}

const deliverFromBridge = async (page, code, asText = false) =>
  (await frameAt(page, BRIDGE_URL)).evaluate(
    ([c, t]) => deliver(c, new URLSearchParams(location.search).get("state"), t), [code, asText]);

// The program ended signed in with `code`, the only code it exchanged, and saved the token.
async function signedInWith(s, code) {
  const { code: status, record } = await s.result();
  assert.equal(status, 0);
  assert.equal(record.ok, true);
  assert.equal(record.code, code);
  assert.equal(record.token, TOKEN);
  assert.equal(record.token_file, s.tokenFile);
  assert.deepEqual(api.requests.map((q) => q.body), [`code=${code}&name=zt-open`]);
  assert.equal(JSON.parse(fs.readFileSync(s.tokenFile, "utf8")).__IfcmmfsWwgwe__.token, TOKEN);
}

test("the page's script relays the bridge's code: the exchange, the token file and the done page", { timeout: 90000 }, async () => {
  const s = await startSignIn("relay", { qr: ['confirmSignIn("wx-code-1");'] });
  const { page, seen, callbacks } = await s.open();
  await showsDonePage(page);

  await signedInWith(s, "wx-code-1");

  // The frame loaded the QR-connect address with its six pairs in order, then the bridge page.
  const qr = site.requestsTo("/connect/qrconnect");
  assert.equal(qr.length, 1);
  assert.equal(qr[0].host, QR_HOST);
  assert.deepEqual(qr[0].query, [["appid", APPID], ["scope", "snsapi_login"], ["redirect_uri", BRIDGE_URL],
    ["state", STATE], ["login_type", "jssdk"], ["self_redirect", "true"]]);
  assert.equal(site.requestsTo(BRIDGE_PATH)[0].host, BRIDGE_HOST);

  // One relay, JSON with code then state, from the page's own origin.
  assert.deepEqual(await relays(callbacks), [[relayBody("wx-code-1"), 200]]);
  assert.equal(callbacks[0].headers["content-type"], "application/json");
  assert.equal(callbacks[0].headers.origin, new URL(s.address).origin);
  checkConsole(assert, seen);
  await s.context.close();
});

// Frames of other origins than the bridge's hand over a code with the right state, as an object
// and as its text, before the bridge hands over its own: only the bridge's is relayed. The bridge's
// origin is compared whole: a host that merely starts with the bridge's, or the bridge's host at
// another port, is another origin.
const foreignSenders = [
  ["the QR-connect frame", `
    parent.postMessage({ code: "foreign-code", state: query.get("state") }, "*");
    parent.postMessage(JSON.stringify({ code: "foreign-code", state: query.get("state") }), "*");
    confirmSignIn("wx-code-real");`],
  ["a host that starts with the bridge's", `confirmAfterLookalike("https://${LOOKALIKE_HOST}", "foreign-code", "wx-code-real");`],
  ["the bridge's host at another port", `confirmAfterLookalike("https://${BRIDGE_HOST}:8443", "foreign-code", "wx-code-real");`],
];
for (const [sender, script] of foreignSenders) {
  test(`a message from ${sender} is ignored and the bridge's code wins`, { timeout: 90000 }, async () => {
    const s = await startSignIn(`foreign-${foreignSenders.findIndex(([n]) => n === sender)}`, { qr: [script] });
    const { page, seen, callbacks } = await s.open();
    await showsDonePage(page);
    await signedInWith(s, "wx-code-real");
    assert.deepEqual(await relays(callbacks), [[relayBody("wx-code-real"), 200]]);
    checkConsole(assert, seen);
    await s.context.close();
  });
}

test("the page relays only a message with its own state and a code, and a numeric code as its decimal text", { timeout: 90000 }, async () => {
  // A state that reads as a number: the page compares it as the text it is. The server trims the
  // state it gets, so the page's own check is what keeps a state with a blank out. A message
  // without a code would be relayed as the text "undefined" or "null", which the server takes.
  const state = "4711";
  const s = await startSignIn("state-check", { args: ["--state", state], qr: ["openBridge();"] });
  const { page, seen, callbacks } = await s.open();
  await (await frameAt(page, BRIDGE_URL)).evaluate((st) => {
    parent.postMessage({ code: "wrong-state", state: st + " " }, "*");
    parent.postMessage(JSON.stringify({ code: "wrong-state-text", state: "4712" }), "*");
    parent.postMessage({ code: "number-state", state: Number(st) }, "*");
    parent.postMessage({ code: "no-state" }, "*");
    parent.postMessage({ state: st }, "*");
    parent.postMessage({ code: null, state: st }, "*");
    parent.postMessage(JSON.stringify({ code: null, state: st }), "*");
    parent.postMessage({ code: "", state: st }, "*");
    parent.postMessage({ code: 90210, state: st }, "*");
  }, state);
  await showsDonePage(page);

  await signedInWith(s, "90210");
  assert.deepEqual(await relays(callbacks), [[JSON.stringify({ code: "90210", state }), 200]]);
  checkConsole(assert, seen);
  await s.context.close();
});

test("a second code is answered but dropped: the first one signs in", { timeout: 90000 }, async () => {
  const s = await startSignIn("second", { qr: ['confirmSignIn("wx-code-first");'] });
  // The move to the done page waits until the second code was relayed, so that the sign-in page is
  // still there to relay it.
  let release;
  const released = new Promise((r) => { release = r; });
  let doneAsked;
  const asked = new Promise((r) => { doneAsked = r; });
  await s.context.route((u) => u.pathname === "/done", async (route) => {
    doneAsked();
    await released;
    await route.continue().catch(() => {});  // the first move is cancelled by the second
  });
  const { page, seen, callbacks } = await s.open();
  await within(asked, 10000, "the move to the done page after the first relay");
  const second = page.waitForResponse((r) => new URL(r.url()).pathname === "/wx-code-callback");
  await deliverFromBridge(page, "wx-code-second", true);
  assert.equal((await second).status(), 200);
  release();
  await showsDonePage(page);

  await signedInWith(s, "wx-code-first");
  assert.deepEqual(await relays(callbacks), [[relayBody("wx-code-first"), 200], [relayBody("wx-code-second"), 200]]);
  checkConsole(assert, seen);
  await s.context.close();
});

test("a blank code shows the page's error text and a later valid code still signs in", { timeout: 90000 }, async () => {
  const s = await startSignIn("blank", { qr: ['confirmSignIn("   ");'] });
  const { page, seen, callbacks } = await s.open();
  assert.equal(await failureShown(page), `${FAILED}{"ok": false, "error": "缺少 code"}`);
  await deliverFromBridge(page, "wx-code-after");
  await showsDonePage(page);

  await signedInWith(s, "wx-code-after");
  assert.deepEqual(await relays(callbacks), [[relayBody("   "), 400], [relayBody("wx-code-after"), 200]]);
  // The refused relay: the browser's note of the 400 and the page's own report.
  checkConsole(assert, seen, [/status of 400/, /缺少 code/]);
  await s.context.close();
});

test("a refusal's text is shown as text: markup in it makes no element", { timeout: 90000 }, async () => {
  // A reply that the page shows whole, markup and all: the status line must hold text only.
  const markup = '<img src=x onerror="document.title=\'injected\'"><b>bold</b>';
  const s = await startSignIn("markup", { qr: ['confirmSignIn("wx-code-refused");'] });
  await s.context.route((u) => u.pathname === "/wx-code-callback",
    (route) => route.fulfill({ status: 400, contentType: "text/html", body: markup }), { times: 1 });
  const { page, seen, callbacks } = await s.open();
  assert.equal(await failureShown(page), FAILED + markup);
  assert.equal(await page.$$eval("#status *", (elements) => elements.length), 0);
  await deliverFromBridge(page, "wx-code-after");
  await showsDonePage(page);

  await signedInWith(s, "wx-code-after");
  assert.deepEqual(await relays(callbacks), [[relayBody("wx-code-refused"), 400], [relayBody("wx-code-after"), 200]]);
  checkConsole(assert, seen, [/status of 400/, /onerror/]);
  await s.context.close();
});

test("a wait that times out ends the program with its record; the page then shows its failure", { timeout: 90000 }, async () => {
  // The user never confirms in time. The wait is long enough for the page to load first.
  const s = await startSignIn("timeout", { args: ["--timeout", "3"], qr: [""] });
  const { page, seen, callbacks } = await s.open();
  const qrFrame = await frameAt(page, `https://${QR_HOST}/`);

  const { code, record } = await s.result();
  assert.equal(code, 1);
  assert.equal(record.ok, false);
  assert.equal(record.error, "等待微信扫码登录超时: 3 秒");

  // A confirmation after the program ended: the page cannot relay it and says so.
  await qrFrame.evaluate(() => confirmSignIn("wx-code-late"));
  assert.ok((await failureShown(page)).startsWith(FAILED));
  assert.deepEqual(await relays(callbacks), [[relayBody("wx-code-late"), null]]);
  assert.deepEqual(api.requests, []);
  assert.equal(fs.existsSync(s.tokenFile), false);
  checkConsole(assert, seen, [/ERR_CONNECTION_REFUSED/, /Failed to fetch/]);
  await s.context.close();
});

test("a sign-in page opened at another loopback origin is refused with 403", { timeout: 90000 }, async () => {
  const s = await startSignIn("origin", { qr: ['confirmSignIn("wx-code-rebound");', 'confirmSignIn("wx-code-real");'] });
  const other = new URL(s.address);
  other.hostname = "localhost";
  const rebound = await s.open(other.href);
  assert.equal(await failureShown(rebound.page), `${FAILED}{"ok": false, "error": "来源不匹配"}`);
  assert.deepEqual(await relays(rebound.callbacks), [[relayBody("wx-code-rebound"), 403]]);
  assert.equal(rebound.callbacks[0].headers.origin, other.origin);
  checkConsole(assert, rebound.seen, [/status of 403/, /来源不匹配/]);

  // The page at the server's own origin still signs in, with its own code.
  const own = await s.open();
  await showsDonePage(own.page);
  await signedInWith(s, "wx-code-real");
  checkConsole(assert, own.seen);
  await s.context.close();
});

test("a page served on an IPv6 host spelt in full signs in from the host's short form", { timeout: 90000 }, async () => {
  // The browser writes the page's origin with the host compressed: http://[::1]:<port>.
  const s = await startSignIn("ipv6", { args: ["--host", "0:0:0:0:0:0:0:1"], qr: ['confirmSignIn("wx-code-v6");'] });
  const port = new URL(s.address).port;
  assert.equal(s.address, `http://[0:0:0:0:0:0:0:1]:${port}/`);
  const { page, seen, callbacks } = await s.open();
  await showsDonePage(page);
  await signedInWith(s, "wx-code-v6");
  assert.deepEqual(await relays(callbacks), [[relayBody("wx-code-v6"), 200]]);
  assert.equal(callbacks[0].headers.origin, `http://[::1]:${port}`);
  checkConsole(assert, seen);
  await s.context.close();
});
