// One person's first visit, in headless Chromium: sign in with the mailed
// code, store the mailbox settings, test the connection, ask for a pass and
// watch the dashboard counts rise. Screenshots of the four pages go to
// SHOTS_DIR. Exits non-zero on the first failed step.
//
// Environment: BASE_URL, MAILDIR (where the test's SMTP server records
// mails as JSON), IMAP_HOST, IMAP_PORT, IMAP_USER, IMAP_PASS, EXPECT_TOTAL,
// SHOTS_DIR, CHROMIUM, DELIVER_DIR (writing "burst.request" there has the
// test deliver BURST_SIZE new messages; it answers with "burst.done").
import { readdirSync, readFileSync, mkdirSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing environment variable ${name}`);
  return v;
};
const base = env("BASE_URL");
const maildir = env("MAILDIR");
const shots = env("SHOTS_DIR");
const expectTotal = Number(env("EXPECT_TOTAL"));
const deliverDir = env("DELIVER_DIR");
const burstSize = Number(env("BURST_SIZE"));
const email = "e2e.person+quillet@example.com";
mkdirSync(shots, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function step(text) {
  console.log(`e2e: ${text}`);
}
function check(cond, text) {
  if (!cond) throw new Error(`check failed: ${text}`);
}

// The newest recorded mail to the address, and the six-digit code in it.
async function mailedCode(limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const files = readdirSync(maildir).filter((f) => f.endsWith(".json")).sort((a, b) => parseInt(b) - parseInt(a));
    for (const f of files) {
      const mail = JSON.parse(readFileSync(join(maildir, f), "utf8"));
      if (!mail.rcpt_tos.includes(email)) continue;
      const m = mail.data.match(/\b(\d{6})\b/);
      if (m) return m[1];
    }
    await sleep(100);
  }
  throw new Error("no login mail arrived");
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // Chromium's sandbox cannot start as root; ordinary users keep it.
  args: [...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-dev-shm-usage",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  // The browser's zone differs from the server's (UTC+2, browser_test.cpp).
  const browserZone = "Asia/Kolkata";
  const contextOptions = { viewport: { width: 1180, height: 860 }, locale: "en-US", timezoneId: browserZone };
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  // The pages allow only their own scripts and styles: anything the policy
  // blocks would show up here.
  const blocked = [];
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) blocked.push(m.text());
  });

  // axe-core on the page as it stands, in light and dark and on a phone;
  // every violation is collected and reported at the end.
  const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  const axeFound = [];
  async function axeCheck(name) {
    for (const [scheme, width, height] of [["light", 1180, 860], ["dark", 1180, 860], ["light", 375, 812]]) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: scheme });
      await sleep(400);  // the buttons' background transition
      // The dashboard reloads itself once when a run ends: a check cut
      // short by that navigation is made again on the new page.
      let found;
      for (let attempt = 0; ; ++attempt) {
        try {
          await page.evaluate(axeSource);
          found = await page.evaluate(async () => {
            const r = await window.axe.run(document, { resultTypes: ["violations"] });
            return r.violations.map((v) => `${v.id} (${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")})`);
          });
          break;
        } catch (e) {
          if (attempt >= 2 || !/Execution context was destroyed|navigat/i.test(String(e))) throw e;
          await page.waitForLoadState("load");
        }
      }
      console.log(`e2e: axe ${name} ${scheme} ${width}px: ${found.length} violations`);
      for (const f of found) axeFound.push(`${name} ${scheme} ${width}px: ${f}`);
    }
    await page.setViewportSize({ width: 1180, height: 860 });
    await page.emulateMedia({ colorScheme: "light" });
  }

  step("login page");
  await page.goto(`${base}/`);
  check((await page.title()).includes("Quillet"), "title names the product");
  await page.screenshot({ path: join(shots, "login.png"), fullPage: true });
  await axeCheck("login");
  await page.fill("#email", email);
  await Promise.all([page.waitForURL(/\/verify\?email=/), page.click("#login-form button[type=submit]")]);

  step("code page");
  check((await page.textContent(".verify-address")) === email, "verify page shows the address");
  const code = await mailedCode(15000);
  // The page's script learns from the service that the code went out.
  await page.waitForSelector("#code-mail-sent", { state: "visible", timeout: 10000 });
  check(await page.isHidden("#code-mail-failed"), "no failure is shown for a code that went out");
  check(await page.isHidden("#code-mail-sending"), "the code is no longer being sent");
  await page.screenshot({ path: join(shots, "verify.png"), fullPage: true });
  await axeCheck("verify");
  await page.fill("#otp", code);
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click("#verify-form button[type=submit]")]);
  check((await page.textContent("#total-processed")).trim() === "0", "a new user starts at zero");

  step("settings");
  await page.click("a[href='/settings']");
  await page.waitForURL(/\/settings$/);
  await page.fill("#imap_host", env("IMAP_HOST"));
  await page.fill("#imap_port", env("IMAP_PORT"));
  await page.fill("#imap_user", env("IMAP_USER"));
  await page.fill("#imap_username", "");
  await page.fill("#imap_pass", env("IMAP_PASS"));
  await page.check("#imap_tls");
  await page.check("#auto_start");
  await Promise.all([page.waitForLoadState("load"), page.click("#save-settings")]);
  await page.waitForSelector("#page-success");
  check((await page.textContent("#page-success")).includes("Settings saved successfully!"), "save message");
  check((await page.inputValue("#imap_pass")) === "", "the stored password is not shown");
  check(!(await page.content()).includes(env("IMAP_PASS")), "the password appears nowhere in the page");

  step("connection test with the stored password");
  await page.click("#test-connection");
  await page.waitForSelector("#test-result.is-ok, #test-result.is-error");
  const result = await page.textContent("#test-result");
  check(await page.$("#test-result.is-ok"), `connection test succeeded (${result})`);
  check(await page.evaluate(() => document.activeElement?.id) === "test-connection",
        "the keyboard focus stays on the button after the test");
  await page.screenshot({ path: join(shots, "settings.png"), fullPage: true });
  await axeCheck("settings");

  step("a server whose certificate does not verify can be trusted");
  await page.fill("#imap_port", env("UNTRUSTED_PORT"));
  await page.fill("#imap_pass", "any-pass");
  await page.click("#test-connection");
  await page.waitForSelector("#test-result.is-error");
  await page.waitForSelector("#cert-info:not([hidden])");
  const fingerprint = (await page.textContent("#cert-sha256")).trim();
  check(/^[0-9a-f]{64}$/.test(fingerprint), `the page shows the fingerprint (${fingerprint})`);
  check((await page.textContent("#cert-subject")).includes("CN=localhost"), "the page shows the subject");
  check((await page.textContent("#cert-not-after time")).includes("GMT+5:30"), "the certificate's dates in the browser's zone");
  await page.click("#trust-cert");
  check((await page.inputValue("#imap_cert_sha256")) === fingerprint, "the button fills the field");
  await page.click("#test-connection");
  await page.waitForSelector("#test-result.is-ok");
  // Back to the real server for the rest, without a pin.
  await page.goto(`${base}/settings`);

  step("process now");
  await page.click("a[href='/dashboard']");
  await page.waitForURL(/\/dashboard$/);
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click("#process-now")]);
  let total = 0;
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    total = Number((await page.textContent("#total-processed")).trim());
    if (total >= expectTotal) break;
    await sleep(500);
    await page.reload();
  }
  check(total === expectTotal, `dashboard counts ${expectTotal} sorted messages (saw ${total})`);
  const bars = await page.$$eval("#folder-chart .bar-row", (rows) =>
    rows.map((r) => `${r.dataset.folder}=${r.dataset.count}`).sort());
  console.log(`e2e: folders ${bars.join(" ")}`);
  check(bars.length > 0, "the chart has bars");
  await page.screenshot({ path: join(shots, "dashboard.png"), fullPage: true });
  await axeCheck("dashboard");

  step("activity: correct one message");
  await page.click("nav a[href='/activity']");
  await page.waitForURL(/\/activity$/);
  const rows = await page.$$("#activity-list .activity-row");
  check(rows.length === expectTotal, `the activity lists every message (saw ${rows.length})`);
  const lunch = page.locator("#activity-list .activity-row", { hasText: "Lunch on Friday?" });
  check((await lunch.locator(".activity-folder").textContent()).trim() === "Important", "filed as Important");
  check((await lunch.locator(".activity-reason").textContent()).includes("a person"), "the model's reason is shown");
  check((await lunch.locator(".activity-name").textContent()) === "Frédéric Ami", "the sender's name, decoded");
  check((await lunch.locator(".activity-from").textContent()).endsWith("<friend@mail.test>"), "and its address");
  // The server writes its own zone; the page's script shows the browser's.
  const lunchTime = lunch.locator("time").first();
  const iso = await lunchTime.getAttribute("datetime");
  check(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+02:00$/.test(iso), `the time element holds the server's offset (${iso})`);
  const inBrowserZone = new Intl.DateTimeFormat("en-US", {
    year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", timeZoneName: "short",
    timeZone: browserZone,
  }).format(new Date(iso));
  const shownTime = await lunchTime.textContent();
  check(shownTime === inBrowserZone && shownTime.includes("GMT+5:30"),
        `the time in the browser's zone (${shownTime}, expected ${inBrowserZone})`);
  check(/ UTC\+02:00$/.test(await lunchTime.getAttribute("title")), "the server's text stays on hover");
  {
    const noScript = await browser.newContext({ ...contextOptions, javaScriptEnabled: false });
    await noScript.addCookies(await context.cookies());
    const plain = await noScript.newPage();
    await plain.goto(`${base}/activity`);
    const text = await plain.locator("#activity-list .activity-row", { hasText: "Lunch on Friday?" }).locator("time").first().textContent();
    check(/^\d{4}-\d\d-\d\d \d\d:\d\d UTC\+02:00$/.test(text), `without script the server's zone, named (${text})`);
    await noScript.close();
  }
  await page.screenshot({ path: join(shots, "activity.png"), fullPage: true });
  await axeCheck("activity");
  await lunch.locator("select[name=folder]").selectOption("Social");
  await Promise.all([page.waitForURL(/\/activity\?notice=moved/), lunch.locator("button[type=submit]").click()]);
  check((await page.textContent("#page-success")).includes("Moved to Social"), "the correction is confirmed");
  const corrected = page.locator("#activity-list .activity-row").first();
  check((await corrected.locator(".activity-folder").textContent()).trim() === "Social", "newest record: Social");
  check((await corrected.textContent()).includes("corrected from Important"), "the record notes the correction");
  await page.click("nav a[href='/rules']");
  await page.waitForURL(/\/rules$/);
  check((await page.textContent("#rules-table")).includes("friend@mail.test"), "the correction made a rule");

  step("rules: a domain rule typed in, its delete undone");
  await page.selectOption("#rule-folder", "Finance");
  await page.focus("#rule-match");
  await page.keyboard.type("news.example");
  await Promise.all([page.waitForURL(/\/rules\?notice=added$/), page.keyboard.press("Enter")]);
  const domainRow = page.locator("#rules-table tr", { hasText: "anyone at news.example" });
  check(await domainRow.count() === 1, "the domain rule is listed");
  await page.screenshot({ path: join(shots, "rules.png"), fullPage: true });
  await axeCheck("rules");
  await Promise.all([page.waitForURL(/\/rules\?notice=deleted/), domainRow.getByRole("button", { name: "Delete the rule for anyone at news.example" }).click()]);
  check((await page.textContent("#rule-deleted")).includes("anyone at news.example no longer goes to Finance"), "the delete is told, with an undo");
  check(await page.locator("#rules-table tr", { hasText: "anyone at news.example" }).count() === 0, "the deleted rule is gone from the list");
  await page.screenshot({ path: join(shots, "rules-deleted.png"), fullPage: true });
  await axeCheck("rules-deleted");
  await Promise.all([page.waitForURL(/\/rules\?notice=restored$/), page.click("#rule-undo")]);
  check(await page.locator("#rules-table tr", { hasText: "anyone at news.example" }).count() === 1, "the undo brings the rule back");

  step("activity: a message's attempts under its one row");
  await page.goto(`${base}/activity`);
  const withAttempts = page.locator("#activity-list .activity-row", { hasText: "Lunch on Friday?" });
  check(await page.locator("#activity-list .activity-row").count() === expectTotal, "still one row per message");
  await withAttempts.locator("details.activity-attempts summary").click();
  check(await withAttempts.locator(".attempts li").count() === 2, "the filing and the correction under it");
  await page.screenshot({ path: join(shots, "activity-attempts.png"), fullPage: true });
  await axeCheck("activity-attempts");

  step("new mail while idling: the dashboard follows a run nobody clicked for");
  await page.goto(`${base}/dashboard`);
  const sortedBefore = Number((await page.textContent("#total-processed")).trim());
  check(await page.$("#pass-status[hidden]"), "no run going before the mail comes");
  writeFileSync(join(deliverDir, "burst.request"), "");
  const delivered = Date.now() + 20000;
  while (!existsSync(join(deliverDir, "burst.done")) && Date.now() < delivered) await sleep(50);
  check(existsSync(join(deliverDir, "burst.done")), "the test delivered the mail");
  // No reload and no click from here: the page's own script shows the run.
  await page.waitForSelector("#pass-status:not([hidden])", { timeout: 20000 });
  const seen = [];
  let shot = false;
  const runEnd = Date.now() + 60000;
  while (Date.now() < runEnd) {
    try {
      const state = await page.$eval("#pass-status", (e) => ({
        hidden: e.hidden,
        waiting: Number(document.getElementById("pass-waiting").textContent),
      }));
      if (state.hidden) break;  // the run ended and the page reloaded itself
      if (seen[seen.length - 1] !== state.waiting) seen.push(state.waiting);
      if (!shot && state.waiting > 0 && seen.length > 1) {
        await page.screenshot({ path: join(shots, "dashboard-running.png"), fullPage: true });
        shot = true;
      }
    } catch (e) {
      // The page is reloading.
    }
    await sleep(100);
  }
  // Before the first count the status may read 0: the countdown starts at its largest value.
  const from = seen.indexOf(Math.max(...seen));
  const countdown = seen.slice(from);
  console.log(`e2e: waiting went ${seen.join(" ")}`);
  check(countdown.length >= 2 && countdown.every((v, i) => i === 0 || v < countdown[i - 1]),
        `the waiting count went down during the run (${seen.join(" ")})`);
  await page.waitForFunction((n) => Number(document.getElementById("total-processed")?.textContent) === n,
                             sortedBefore + burstSize, { timeout: 30000 });
  check(await page.$("#pass-status[hidden]"), "the status line goes once the run is over");

  step("accessibility: names and measured contrast, light and dark");
  await page.goto(`${base}/dashboard`);
  check(await page.getByRole("switch", { name: "Test mode" }).count() === 1, "the switch is announced by its name");
  // WCAG contrast ratios of the page's own colours, as the browser computes them.
  const measure = () => page.evaluate(() => {
    const rgb = (c) => {
      const hex = c.trim().match(/^#(..)(..)(..)$/);
      return hex ? hex.slice(1).map((h) => parseInt(h, 16)) : c.match(/[\d.]+/g).slice(0, 3).map(Number);
    };
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const root = getComputedStyle(document.documentElement);
    const surface = cs(".card").backgroundColor;
    const btn = cs("#process-now");
    return {
      primaryButton: ratio(btn.color, btn.backgroundColor), primaryColors: `${btn.color} on ${btn.backgroundColor}`,
      focusRing: ratio(root.getPropertyValue("--focus"), surface),
      fieldBorder: ratio(root.getPropertyValue("--field-border"), surface),
      mutedText: ratio(cs(".muted").color, cs("body").backgroundColor),
      successBanner: ratio(root.getPropertyValue("--ok"), root.getPropertyValue("--ok-soft")),
    };
  });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await sleep(400);  // the buttons' background transition
    const m = await measure();
    const shown = Object.entries(m).map(([k, v]) => `${k}=${typeof v === "number" ? v.toFixed(2) : v}`);
    console.log(`e2e: contrast ${scheme} ${shown.join(" ")}`);
    check(m.primaryButton >= 4.5 && m.mutedText >= 4.5 && m.successBanner >= 4.5, `${scheme}: text at least 4.5:1`);
    check(m.focusRing >= 3 && m.fieldBorder >= 3, `${scheme}: focus ring and field borders at least 3:1`);
  }
  await page.emulateMedia({ colorScheme: "light" });

  step("a phone: the top bar stays small and nothing runs past the page");
  await page.setViewportSize({ width: 375, height: 812 });
  for (const path of ["/dashboard", "/activity", "/rules", "/settings"]) {
    await page.goto(`${base}${path}`);
    const fit = await page.evaluate(() => {
      const bar = document.querySelector(".topbar");
      return { width: document.documentElement.scrollWidth, sticky: getComputedStyle(bar).position === "sticky",
               height: bar.getBoundingClientRect().height };
    });
    check(fit.width <= 375, `${path}: the page is no wider than the phone (${fit.width} px)`);
    check(!fit.sticky || fit.height <= 100, `${path}: a sticky top bar takes ${fit.height} of 812 px`);
  }
  await page.setViewportSize({ width: 1180, height: 860 });

  step("keyboard and screen reader: skip link, names that say what and which");
  await page.goto(`${base}/activity`);
  await page.keyboard.press("Tab");
  check(await page.evaluate(() => document.activeElement?.textContent.trim()) === "Skip to content", "the skip link is the first stop");
  await page.keyboard.press("Enter");
  check(await page.evaluate(() => document.activeElement?.id) === "content", "the skip link goes to the main content");
  check(await page.getByRole("button", { name: "Move “Lunch on Friday?”" }).count() === 1, "a row's Move button names its message");
  await page.goto(`${base}/dashboard`);
  check(await page.getByRole("switch", { name: "Test mode Off", exact: true }).count() === 1, "the switch's name holds the state it shows");
  check(await page.$("#pass-status[aria-live], #pass-status[role=status]") === null, "the run's status line is no live region");
  for (const [path, shot] of [["/settings/disconnect", "disconnect.png"], ["/account/delete", "delete-account.png"]]) {
    await page.goto(`${base}${path}`);
    await page.screenshot({ path: join(shots, shot), fullPage: true });
    await axeCheck(path);
  }

  step("sort existing mail: the choice, then the count before anything starts");
  await page.goto(`${base}/sort-existing`);
  await page.screenshot({ path: join(shots, "sort-existing-choice.png"), fullPage: true });
  await axeCheck("sort-existing");
  await Promise.all([page.waitForURL(/\/sort-existing\/count$/), page.click("#sort-count-button")]);
  check(/\d+ messages? will be sorted/.test(await page.textContent("#sort-count")), "the count is shown first");
  await page.screenshot({ path: join(shots, "sort-existing.png"), fullPage: true });
  await axeCheck("sort-existing-count");

  step("a mailbox whose password changed shows why on the dashboard");
  await page.goto(`${base}/settings`);
  await page.fill("#imap_pass", "a-password-the-server-refuses");
  await Promise.all([page.waitForLoadState("load"), page.click("#save-settings")]);
  await page.waitForSelector("#page-success");
  await page.goto(`${base}/dashboard`);
  await Promise.all([page.waitForURL(/\/dashboard/), page.click("#process-now")]);
  const failEnd = Date.now() + 30000;
  while (!(await page.$("#health-error")) && Date.now() < failEnd) {
    await sleep(300);
    await page.goto(`${base}/dashboard`);
  }
  const health = await page.textContent("#mailbox-health");
  check(health.includes("The mail server refused the password"), `the dashboard names the failure (${health})`);
  await page.screenshot({ path: join(shots, "dashboard-failing.png"), fullPage: true });
  await axeCheck("dashboard-failing");

  const foreign = requests.filter((u) => !u.startsWith(base));
  check(foreign.length === 0, `no external resources (${foreign.join(", ")})`);
  check(blocked.length === 0, `nothing blocked by the security policy (${blocked.join("; ")})`);

  step("a page on another port cannot post for the signed-in user");
  const mode = () => page.getAttribute("#test-mode-switch", "aria-checked");
  const before = await mode();
  const evil = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<form id="f" method="post" action="${base}/toggle-test-mode"></form>` +
            `<script>document.getElementById("f").submit()</script>`);
  });
  await new Promise((r) => evil.listen(0, "127.0.0.1", r));
  try {
    const answer = page.waitForResponse((r) => r.url().startsWith(`${base}/toggle-test-mode`));
    await page.goto(`http://127.0.0.1:${evil.address().port}/`);
    const refused = await answer;
    check(refused.status() === 403, `cross-origin post refused (status ${refused.status()})`);
    await page.waitForURL(`${base}/toggle-test-mode`);
    await page.waitForLoadState("load");
    check((await page.textContent("#error-message")).includes("this request came from another site"),
          "the refusal page says why");
    await axeCheck("refusal");
  } finally {
    evil.close();
  }
  await page.goto(`${base}/dashboard`);
  check((await mode()) === before, "test mode unchanged by the other page");
  step("the same post from the service's own page works");
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click("#test-mode-switch")]);
  check((await mode()) !== before, "test mode switched by its own form");
  await Promise.all([page.waitForURL(/\/dashboard$/), page.click("#test-mode-switch")]);
  step("signing out ends the session in a second browser too");
  const second = await browser.newContext();
  await second.addCookies((await context.cookies()).filter((c) => c.name === "quillet_session"));
  const other = await second.newPage();
  await other.goto(`${base}/dashboard`);
  check(/\/dashboard$/.test(other.url()), "the second browser holds the session");
  await Promise.all([page.waitForURL(/\/login$/), page.click("a.nav-logout")]);
  await other.goto(`${base}/dashboard`);
  check(/\/login$/.test(other.url()), `the second browser is signed out (at ${other.url()})`);
  await second.close();
  check(axeFound.length === 0, `axe-core violations:\n${axeFound.join("\n")}`);
  step("done");
} finally {
  await browser.close();
}
