// The screenshots of docs/screenshots, driven by tests/e2e/screenshots.cpp:
// signs each seeded user in through the real login and captures the page of
// its state. Each shot's page must show the state's words (expect), so a
// state that reads "Working" by mistake stops the run.
//
// Environment: BASE_URL, MAILDIR (the SMTP server's mails as JSON), SHOTS_DIR,
// SHOTS (a JSON list of {file, email, mode, expect}; mode is dashboard,
// activity, running or storage), CHROMIUM, SIGNALS (writing "fill.request"
// there has the generator fill the database's disk; it answers "fill.done").
import { readdirSync, readFileSync, mkdirSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing environment variable ${name}`);
  return v;
};
const base = env("BASE_URL");
const maildir = env("MAILDIR");
const shotsDir = env("SHOTS_DIR");
const signals = env("SIGNALS");
const shots = JSON.parse(readFileSync(env("SHOTS"), "utf8"));
mkdirSync(shotsDir, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(cond, text) {
  if (!cond) throw new Error(`check failed: ${text}`);
}

// The code of a mail to the address not read before (a user may sign in twice).
const used = new Set();
async function mailedCode(email, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const files = readdirSync(maildir).filter((f) => f.endsWith(".json") && !used.has(f));
    for (const f of files) {
      const mail = JSON.parse(readFileSync(join(maildir, f), "utf8"));
      if (!mail.rcpt_tos.includes(email)) continue;
      const m = mail.data.match(/\b(\d{6})\b/);
      if (m) {
        used.add(f);
        return m[1];
      }
    }
    await sleep(100);
  }
  throw new Error(`no login mail arrived for ${email}`);
}

async function signIn(page, email) {
  await page.goto(`${base}/login`);
  await page.fill("#email", email);
  await Promise.all([page.waitForURL(/\/verify\?email=/), page.click("#login-form button[type=submit]")]);
  const code = await mailedCode(email, 15000);
  await page.fill("#otp", code);
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click("#verify-form button[type=submit]")]);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-dev-shm-usage",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  for (const shot of shots) {
    console.log(`screenshots: ${shot.file} (${shot.email})`);
    const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    await signIn(page, shot.email);
    const path = join(shotsDir, shot.file);

    if (shot.mode === "activity") {
      await page.goto(`${base}/activity`);
      const row = page.locator("#activity-list .activity-row", { hasText: shot.expect });
      await row.locator("details.activity-attempts summary").click();
      check(await row.locator(".attempts li").count() >= 2, "the attempts are shown under the row");
      await row.scrollIntoViewIfNeeded();
    } else if (shot.mode === "running") {
      await Promise.all([page.waitForURL(/\/dashboard\?notice=/), page.click("#process-now")]);
      await page.waitForSelector("#pass-status:not([hidden])");
      // A count that has come down from where it started.
      let first = null;
      const end = Date.now() + 30000;
      while (Date.now() < end) {
        const waiting = Number(await page.textContent("#pass-waiting"));
        if (first === null && waiting > 0) first = waiting;
        if (first !== null && waiting > 0 && waiting < first - 2) break;
        await sleep(100);
      }
    } else if (shot.mode === "storage") {
      writeFileSync(join(signals, "fill.request"), "");
      const end = Date.now() + 20000;
      while (!existsSync(join(signals, "fill.done")) && Date.now() < end) await sleep(50);
      check(existsSync(join(signals, "fill.done")), "the disk was filled");
      // Any write now fails: a code asked for by someone else is one.
      const other = await context.newPage();
      await other.goto(`${base}/login`);
      await other.fill("#email", "someone.else@example.com");
      await other.click("#login-form button[type=submit]");
      await other.waitForLoadState("load");
      await other.close();
      await page.goto(`${base}/dashboard`);
    } else {
      await page.goto(`${base}/dashboard`);
    }
    const text = await page.textContent("main");
    check(text.includes(shot.expect), `${shot.file} shows "${shot.expect}"`);
    if (shot.mode !== "activity") {
      const health = (await page.textContent("#mailbox-health")).replace(/\s+/g, " ").trim();
      console.log(`  card: ${health}`);
      if (shot.expect !== "Working" && shot.mode !== "running") {
        check(!(await page.$("#health-ok")), `${shot.file} is not "Working"`);
      }
    }
    await page.screenshot({ path });
    await context.close();
  }
} finally {
  await browser.close();
}
