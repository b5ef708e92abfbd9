#!/usr/bin/env node
// The user's browser in the browser sign-in tests. Started as $BROWSER with the sign-in address, it
// opens the address in headless Chromium and follows the sign-in until a page whose address starts
// with `until` has loaded. Then it closes the browser and writes what it saw, as JSON, to `report`:
// the addresses the tab navigated to, the answers to them (address, status, Content-Type), the
// last page's address, title, text and first level-1 heading (null when it has none: a page shown
// as plain text has none), the console messages, and the error that stopped it, if any.
//
// Setting: ZT_BROWSER_TEST, a JSON object { report, until, hosts, port, spki, waitMs }; hosts,
// port and spki as launchChromium takes them.
import fs from "node:fs";

import { launchChromium, watchConsole } from "./support.mjs";

const options = JSON.parse(process.env.ZT_BROWSER_TEST || "{}");
if (!options.report || !options.until) {
  process.stderr.write("open_in_chromium: ZT_BROWSER_TEST must name a report file and the page to wait for\n");
  process.exit(2);
}

const report = { address: process.argv[2], navigations: [], answers: [], console: [], error: null };
let browser;
try {
  browser = await launchChromium(options);
  const page = await browser.newPage();
  report.console = watchConsole(page);
  page.on("request", (r) => {
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) report.navigations.push(r.url());
  });
  page.on("response", (r) => {
    const request = r.request();
    if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
      report.answers.push({ url: r.url(), status: r.status(), type: r.headers()["content-type"] ?? null });
    }
  });
  // The sign-in pages move on by themselves: wait for the last one, not for the first to load.
  await page.goto(report.address, { waitUntil: "commit" });
  await page.waitForURL((u) => u.href.startsWith(options.until), { waitUntil: "load", timeout: options.waitMs ?? 30000 });
  report.url = page.url();
  report.title = await page.title();
  report.text = await page.textContent("body");
  report.heading = await page.evaluate(() => document.querySelector("h1")?.textContent ?? null);
} catch (e) {
  report.error = String((e && e.stack) || e);
}
await browser?.close().catch(() => {});
fs.writeFileSync(`${options.report}.part`, JSON.stringify(report, null, 1));
fs.renameSync(`${options.report}.part`, options.report);
process.exit(report.error ? 1 : 0);
