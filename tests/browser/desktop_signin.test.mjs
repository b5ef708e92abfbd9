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

// The web login page: the user has signed in (or refused), and the site sends the browser back to
// the program with `outcome` (a code, or an error) beside the sign-in's state.
let outcome = {};
const loginPage = () => `<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<script>
var query = new URLSearchParams(location.search);
location.replace(query.get("redirect_uri") + "?" + new URLSearchParams({ ...${JSON.stringify(outcome)}, state: query.get("state") }));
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
  site.on("GET", LOGIN_PATH, loginPage);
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
  await stopPrograms();
  await site?.close();
  await api?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Runs notes_cli --login in the case's own directories, with the login page sending `back`, until
// the browser has loaded a page whose address starts with `until`. Gives the program's exit, the
// browser's report and the case's directory.
async function logIn(name, back, until) {
  outcome = back;
  site.requests.length = 0;
  api.requests.length = 0;
  const caseDir = path.join(dir, name);
  for (const d of ["auth", "cfg", "logs", "conf"]) fs.mkdirSync(path.join(caseDir, d), { recursive: true });
  const reportFile = path.join(caseDir, "browser.json");
  const accountFile = path.join(caseDir, "account.json");
  const program = startProgram(builtProgram("ZT_NOTES_CLI"), ["--login", "--account-info-file", accountFile], {
    ZT_AUTH_ROOT: path.join(caseDir, "auth"),
    ZT_CONFIG_DATA_ROOT: path.join(caseDir, "cfg"),
    ZT_LOG_ROOT: path.join(caseDir, "logs"),
    ZT_CONFIG_DIR: path.join(caseDir, "conf"),
    ZT_API_BASE_URL: api.base,
    ZTR_DESKTOP_CLIENT_ID: CLIENT_ID,
    ZTR_WEB_APP_PAGE_ROOT: null,
    ZTR_WEB_APP_LOCAL: null,
    ZT_APP_NAME: null,
    ZT_MODULE_PATH: null,
    BROWSER: path.join(here, "open_in_chromium.mjs"),
    ZT_BROWSER_TEST: JSON.stringify({ report: reportFile, until, hosts: [SITE_HOST], port: site.port, spki: tls.spki, waitMs: 60000 }),
  }, 100000);

  // The browser reports when it is done; a browser that failed must not leave the sign-in waiting.
  const reported = waitForFile(reportFile, "the browser's report", 100000).then(JSON.parse);
  const first = await Promise.race([program.done.then(() => null), reported]);
  if (first?.error) {
    program.child.kill("SIGKILL");
    assert.fail(`the browser failed: ${first.error}`);
  }
  const r = await program.done;
  const report = await reported;
  assert.equal(report.error, null);
  return { r, report, caseDir, accountFile };
}

test("notes_cli --login in a real browser: callback, token saved, success page", { timeout: 150000 }, async () => {
  const { r, report, caseDir, accountFile } = await logIn("signed-in", { code: CODE }, SUCCESS_URL);
  assert.equal(r.code, 0, r.err);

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
  const saved = JSON.parse(fs.readFileSync(path.join(caseDir, "auth", "localStorage.json"), "utf8")).__IfcmmfsWwgwe__;
  assert.equal(saved.token, TOKEN);
  assert.equal(saved.tokenid, 12);
  assert.equal(JSON.parse(fs.readFileSync(accountFile, "utf8")).logged_in, true);
});

// A sign-in refused on the login page, or sent back without a code: the browser renders the failure
// page the program answers with (400, an HTML document: its title and heading, not its markup as
// text), and notes_cli --login ends with the error. No code is exchanged, no token saved.
const failures = [
  ["refused", { error: "access_denied" }, "The sign-in was refused: access_denied"],
  ["without a code", { note: "no-code" }, "The sign-in callback carried no authorization code."],
  ["with an empty code", { code: "" }, "The sign-in callback carried no authorization code."],
];
for (const [name, back, message] of failures) {
  test(`a sign-in ${name} shows the failure page and notes_cli --login ends with its error`, { timeout: 150000 }, async () => {
    const { r, report, caseDir, accountFile } = await logIn(name.replace(/ /g, "-"), back, "http://127.0.0.1:");
    assert.equal(r.code, 1, r.err);
    assert.match(r.err, new RegExp(`\\[ERROR\\] .*${message.replace(/[.]/g, "\\.")}`));
    const account = JSON.parse(fs.readFileSync(accountFile, "utf8"));
    assert.equal(account.logged_in, false);
    assert.ok(account.error.includes(message), account.error);

    const answer = report.answers.at(-1);
    assert.match(answer.url, /^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
    assert.equal(answer.status, 400);
    assert.equal(answer.type, "text/html; charset=utf-8");
    assert.equal(report.title, "Sign-in failed");
    assert.equal(report.heading, "Sign-in failed");
    assert.doesNotMatch(report.text, /<h1>/);
    // The browser's own note of the 400 answer.
    checkConsole(assert, report.console, [/status of 400/]);
    assert.deepEqual(api.requestsTo("/auth/desktop/token"), []);
    assert.equal(fs.existsSync(path.join(caseDir, "auth", "localStorage.json")), false);
  });
}
