// The browser sign-in of the driver (notes_cli --login) with a real browser as $BROWSER: a small
// wrapper opens the sign-in address in headless Chromium. A loopback HTTPS fake, onto which the
// browser maps the maker's web host, plays the web login page (it sends the browser back to the
// program's loopback callback, as after a sign-in) and the success page; a loopback fake plays the
// token endpoint and checks the proof key.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  FakeServer, builtProgram, checkConsole, here, launchChromium, makeCertificate, startProgram, tempDir,
  stopPrograms, waitForFile,
} from "./support.mjs";

const SITE_HOST = "www.zantaro.com";  // the host of the default web sign-in pages
const LOGIN_PATH = "/a/desktop-login/";
const SUCCESS_PATH = "/a/vellum-product/";
const SUCCESS_URL = `https://${SITE_HOST}${SUCCESS_PATH}?v=login-success`;
const CLIENT_ID = "desk-browser-test";
const CODE = "desk-code-3";
const TOKEN = "desk-token-5e4d3c";

let dir;
let tls;
let site;
let api;

const LOGIN_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<script>
// The user has signed in: the site sends the browser back to the program with a code.
var query = new URLSearchParams(location.search);
location.replace(query.get("redirect_uri") + "?" + new URLSearchParams({ code: "${CODE}", state: query.get("state") }));
</script></body></html>`;

const SUCCESS_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Signed in</title></head>
<body><h1>登录成功</h1></body></html>`;

const base64url = (bytes) => bytes.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

before(async () => {
  // Chromium must start here; a browser that fails inside the wrapper would only show as a wait.
  await (await launchChromium()).close();
  dir = tempDir("zt-desk-browser-");
  tls = makeCertificate(dir, [SITE_HOST]);
  site = await new FakeServer(tls).start();
  site.on("GET", LOGIN_PATH, () => LOGIN_PAGE);
  site.on("GET", SUCCESS_PATH, () => SUCCESS_PAGE);
  api = await new FakeServer().start();
  // The token endpoint answers only the code the login page gave, for the address and client it
  // was given, with the verifier of the challenge it was shown.
  api.on("POST", "/auth/desktop/token", (q) => {
    const login = Object.fromEntries(site.requestsTo(LOGIN_PATH).at(-1)?.query ?? []);
    const body = JSON.parse(q.body);
    const challenge = base64url(createHash("sha256").update(String(body.code_verifier)).digest());
    const fits = body.grant_type === "authorization_code" && body.code === CODE &&
      body.redirect_uri === login.redirect_uri && body.client_id === login.client_id &&
      login.code_challenge_method === "S256" && challenge === login.code_challenge;
    return fits
      ? { type: "application/json", body: JSON.stringify({ errcode: 0, errmsg: "ok", data: { tokenid: 12, token: TOKEN, uid: "u-9" } }) }
      : { status: 400, type: "application/json", body: JSON.stringify({ errcode: 40001, errmsg: "exchange refused" }) };
  });
});

after(async () => {
  stopPrograms();
  await site?.close();
  await api?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("notes_cli --login in a real browser: callback, token saved, success page", { timeout: 60000 }, async () => {
  for (const d of ["auth", "cfg", "logs", "conf"]) fs.mkdirSync(path.join(dir, d));
  const reportFile = path.join(dir, "browser.json");
  const accountFile = path.join(dir, "account.json");
  const program = startProgram(builtProgram("ZT_NOTES_CLI"), ["--login", "--account-info-file", accountFile], {
    ZT_AUTH_ROOT: path.join(dir, "auth"),
    ZT_CONFIG_DATA_ROOT: path.join(dir, "cfg"),
    ZT_LOG_ROOT: path.join(dir, "logs"),
    ZT_CONFIG_DIR: path.join(dir, "conf"),
    ZT_API_BASE_URL: api.base,
    ZTR_DESKTOP_CLIENT_ID: CLIENT_ID,
    ZTR_WEB_APP_PAGE_ROOT: null,
    ZTR_WEB_APP_LOCAL: null,
    ZT_APP_NAME: null,
    ZT_MODULE_PATH: null,
    BROWSER: path.join(here, "open_in_chromium.mjs"),
    ZT_BROWSER_TEST: JSON.stringify({ report: reportFile, until: SUCCESS_URL, hosts: [SITE_HOST], port: site.port, spki: tls.spki }),
  }, 40000);

  // The browser reports when it is done; a browser that failed must not leave the sign-in waiting.
  const reported = waitForFile(reportFile, "the browser's report", 40000).then(JSON.parse);
  const first = await Promise.race([program.done.then(() => null), reported]);
  if (first?.error) {
    program.child.kill("SIGKILL");
    assert.fail(`the browser failed: ${first.error}`);
  }
  const r = await program.done;
  assert.equal(r.code, 0, r.err);
  const report = await reported;
  assert.equal(report.error, null);

  // The tab went from the login page through the loopback callback to the success page.
  const login = Object.fromEntries(site.requestsTo(LOGIN_PATH)[0].query);
  assert.equal(login.response_type, "code");
  assert.equal(login.client_id, CLIENT_ID);
  assert.match(login.redirect_uri, /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
  assert.equal(report.navigations.length, 3, JSON.stringify(report.navigations));
  assert.ok(report.navigations[0].startsWith(`https://${SITE_HOST}${LOGIN_PATH}?`));
  const callback = new URL(report.navigations[1]);
  assert.equal(`${callback.origin}${callback.pathname}`, login.redirect_uri);
  assert.equal(callback.searchParams.get("code"), CODE);
  assert.equal(callback.searchParams.get("state"), login.state);
  assert.equal(report.navigations[2], SUCCESS_URL);
  assert.equal(report.url, SUCCESS_URL);
  assert.equal(report.title, "Signed in");
  assert.match(report.text, /登录成功/);
  checkConsole(assert, report.console);

  // The exchange was accepted and its token saved in the shared token file.
  const exchanges = api.requestsTo("/auth/desktop/token");
  assert.equal(exchanges.length, 1);
  const saved = JSON.parse(fs.readFileSync(path.join(dir, "auth", "localStorage.json"), "utf8")).__IfcmmfsWwgwe__;
  assert.equal(saved.token, TOKEN);
  assert.equal(saved.tokenid, 12);
  assert.equal(JSON.parse(fs.readFileSync(accountFile, "utf8")).logged_in, true);
});
