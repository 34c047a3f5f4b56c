// End-to-end tests of the administration UI in a real browser: Debian's Chromium driven
// by playwright-core, against a real `ombrix serve` on a free loopback port with a fresh
// configuration directory and a self-signed certificate.
//
// Environment: OMBRIX_BIN (the ombrix executable, required), UI_DIST (the built UI;
// built into a temporary folder when absent), UI_ARTEFACTS (where screenshots and the
// load-time figure go; a temporary folder when absent), CHROMIUM (default
// /usr/bin/chromium).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, cpSync, rmSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { request } from 'node:https';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { isAddressOrNetwork } from '../src/ip.js';
import { parseCron } from '../src/cron.js';

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.env.OMBRIX_BIN;
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const root = mkdtempSync(join(tmpdir(), 'ombrix-ui-e2e-'));
const artefacts = process.env.UI_ARTEFACTS || join(root, 'artefacts');
const config = join(root, 'xdg', 'Quendrall', 'OMBRIXv1');
const USER = 'admin';
const PASS = 'Correct-Horse-7';

let server;
let serverLog = '';
let base;
let browser;
let page;
const pageProblems = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const c = connect(port, '127.0.0.1', () => {
        c.end();
        resolve(true);
      });
      c.once('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`ombrix serve did not listen on ${port}:\n${serverLog}`);
}

// A call to the service from outside the browser (the test's own client).
// It trusts the service's self-signed certificate.
function service(path, { method = 'GET', token, basic, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (basic) headers.Authorization = `Basic ${Buffer.from(basic).toString('base64')}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = request(base + path, { method, headers, ca: readFileSync(join(config, 'certs', 'server.crt')) }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function shot(name) {
  await page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });
}

// Opens a page of the UI as its navigation does: by changing the URL's fragment.
async function go(hash) {
  if (!page.url().startsWith(`${base}/manage/`)) await page.goto(`${base}/manage/`);
  await page.evaluate((h) => { location.hash = h; }, `#/${hash}`);
}

async function setEditorCode(code) {
  const content = page.locator('.cm-content');
  await content.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(code);
}

async function createScript(id, description, params, code) {
  await go('scripts/new');
  await page.getByLabel(/^ID/).fill(id);
  await page.getByLabel('Description').fill(description);
  await page.getByLabel(/^Accepted parameters/).fill(params);
  await setEditorCode(code);
  await page.getByRole('button', { name: 'Create script' }).click();
  await page.getByRole('heading', { name: `Script ${id}` }).waitFor();
}

async function startScript(id, params = {}) {
  await go(`jobs/start/${id}`);
  for (const [name, value] of Object.entries(params)) await page.getByLabel(name, { exact: true }).fill(value);
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await page.getByRole('heading', { name: `Job ${id}` }).waitFor();
}

async function waitForState(text, timeout = 15000) {
  await page.locator('.job-state .state', { hasText: text }).waitFor({ timeout });
}

describe('administration UI in Chromium', { concurrency: false, timeout: 120000 }, () => {
  before(async () => {
    assert.ok(bin, 'OMBRIX_BIN names the ombrix executable');
    assert.ok(existsSync(browserPath), `Chromium is installed at ${browserPath} (scripts/install-deps.sh)`);
    mkdirSync(artefacts, { recursive: true });
    mkdirSync(join(config, 'certs'), { recursive: true });
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost', '-keyout', join(config, 'certs', 'server.key'),
      '-out', join(config, 'certs', 'server.crt')], { stdio: 'ignore' });
    let dist = process.env.UI_DIST;
    if (!dist) {
      dist = join(root, 'dist');
      execFileSync('node', [join(here, '..', 'build.mjs'), dist], { stdio: 'inherit' });
    }
    cpSync(dist, join(config, 'manage'), { recursive: true });

    const port = await freePort();
    base = `https://127.0.0.1:${port}`;
    server = spawn(bin, ['serve', '--port', String(port)], {
      cwd: root,
      env: { ...process.env, XDG_CONFIG_DIRS: join(root, 'xdg') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    server.stdout.on('data', (d) => { serverLog += d; });
    server.stderr.on('data', (d) => { serverLog += d; });
    await waitForPort(port);

    browser = await chromium.launch({
      executablePath: browserPath,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--no-first-run', '--disable-sync', '--disable-quic'],
    });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 860 } });
    page = await context.newPage();
    page.setDefaultTimeout(20000);  // generous: the tests may share a busy machine
    page.on('console', (m) => {
      if (m.type() === 'error' && !/status of (401|404|409|400)/.test(m.text())) pageProblems.push(m.text());
    });
    page.on('pageerror', (e) => pageProblems.push(`page error: ${e.message}`));
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) {
      server.kill('SIGTERM');
      await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)));
    }
    rmSync(root, { recursive: true, force: true, maxRetries: 3 });
  });

  test('first run: the first administrator is set up and logged in; the first page loads quickly', async () => {
    const started = Date.now();
    await page.goto(`${base}/manage/`);
    await page.getByRole('heading', { name: 'Set up Ombrix' }).waitFor();
    const loadMs = Date.now() - started;
    const timing = await page.evaluate(() => {
      const [n] = performance.getEntriesByType('navigation');
      return { domContentLoaded: Math.round(n.domContentLoadedEventEnd), load: Math.round(n.loadEventEnd) };
    });
    writeFileSync(join(artefacts, 'first-page-load.json'), JSON.stringify({ untilLoginFormMs: loadMs, ...timing }, null, 2));
    console.log(`first page: login form shown after ${loadMs} ms (load event at ${timing.load} ms)`);
    await shot('login');
    await page.getByLabel('User name').fill(USER);
    await page.getByLabel('Password').fill(PASS);
    await page.getByRole('button', { name: 'Create administrator and log in' }).click();
    await page.getByRole('heading', { name: 'Jobs' }).waitFor();
    const token = await page.evaluate(() => sessionStorage.getItem('ombrix.token'));
    assert.match(token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
    assert.equal(await page.evaluate(() => localStorage.length), 0, 'nothing is kept beyond the tab');
  });

  test('whitelist entries and schedules are judged in the browser as the service judges them', async () => {
    const token = JSON.parse((await service('/login', { basic: `${USER}:${PASS}` })).text).token;
    const entries = ['10.0.0.1', '10.0.0.0/8', '0.0.0.0/0', '192.168.1.5/32', '10.0.0.300', '010.0.0.1', '10.0.0',
      '10.0.0.1/33', '10.0.0.1/', '10.0.0.1/a', '::1', '::', '2001:db8::/32', '2001:db8::1/129', 'fe80::1%eth0',
      '::ffff:10.0.0.1', '::ffff:10.0.0.0/104', '1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7:8:9', '1::2::3', '::ffff:1.2.3.4.5',
      'gggg::1', 'localhost', ' 10.0.0.1', '1:2:3:4:5:6:1.2.3.4', '10.0.0.1/0008'];
    for (const entry of entries) {
      const r = await service('/v1/adm/apikeys', { method: 'POST', token, body: { key: '', whiteList: [entry] } });
      assert.ok(r.status === 201 || r.status === 400, `${entry}: ${r.status} ${r.text}`);
      assert.equal(isAddressOrNetwork(entry), r.status === 201, `whitelist entry "${entry}": the service answered ${r.status}`);
      if (r.status === 201) {
        const { key } = JSON.parse(r.text).apiKey;
        assert.equal((await service(`/v1/adm/apikeys/${key}`, { method: 'DELETE', token })).status, 200);
      }
    }
    const schedules = ['*/5 * * * *', '0 12 1 * MON', '0 0 * * * *', '* * *', '60 * * * *', '* * * jan-mar sun,sat',
      '* * * FOO *', '*/0 * * * *', '5-1 * * * *', '1,,2 * * * *', '0 0 1/3 * ?', '@hourly', '@Daily', '@every 90s',
      '@every 1h30m', '@every 0s', '@every soon', '@sometimes', 'TZ=Europe/Paris 0 9 * * *',
      'CRON_TZ=America/New_York 30 6 * * 1-5', 'TZ=Nowhere/City * * * * *', '7 * * * 7', '0-59/15 0-23 1-31 1-12 0-6'];
    for (const [i, def] of schedules.entries()) {
      // A missing file: an activation that falls during the test does nothing.
      const r = await service('/v1/adm/cronjobs', { method: 'POST', token,
        body: { ID: `parity-${i}`, cronDef: def, jobType: 'FILE', fileName: join(root, 'no-such-script.js') } });
      assert.ok(r.status === 201 || r.status === 409, `${def}: ${r.status} ${r.text}`);
      let accepted = true;
      try {
        parseCron(def);
      } catch {
        accepted = false;
      }
      assert.equal(accepted, r.status === 201, `schedule "${def}": the service answered ${r.status} ${r.text}`);
      if (r.status === 201) assert.equal((await service(`/v1/adm/cronjobs/parity-${i}`, { method: 'DELETE', token })).status, 200);
    }
  });

  test('a syntax error is shown at its line and column, in words and in the editor', async () => {
    await go('scripts/new');
    await setEditorCode('var a = 1;\nvar b = ;\n');
    await page.getByRole('button', { name: 'Check syntax' }).click();
    const alert = page.locator('#syntax-result [role="alert"]');
    await alert.waitFor();
    assert.match(await alert.innerText(), /Syntax error at line 2, column 9: SyntaxError: expected expression/);
    await page.locator('.cm-lintRange-error').waitFor();
    await page.locator('.cm-lint-marker-error').waitFor();
    await shot('script-syntax-error');
    await setEditorCode('var a = 1;\nvar b = a;\n');
    await page.getByRole('button', { name: 'Check syntax' }).click();
    await page.locator('#syntax-result', { hasText: 'Syntax check passed.' }).waitFor();
    assert.equal(await page.locator('.cm-lintRange-error').count(), 0);
  });

  test('a script is created, run with parameters from the form, and reaches Done with its log', async () => {
    await createScript('greeter0123456789', 'Greets someone', 'greeting, target',
      'ConsoleFeedback = true;\nLog(Params("greeting") + ", " + Params("target") + "!");\nSleep(1500);\nLog("finished");\n');
    await go('scripts');
    const row = page.getByRole('row', { name: /greeter0123456789/ });
    assert.match(await row.innerText(), /greeting, target/);
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: 'Export' }).click()]);
    assert.equal(download.suggestedFilename(), 'greeter0123456789.eombrixjs');
    const exported = readFileSync(await download.path(), 'utf8');
    assert.match(exported, /^[A-Za-z0-9+/]{40,}={0,2}$/, 'base64 of the encrypted script');
    assert.ok(!exported.includes('Params'), 'the export does not show the code');
    await row.getByRole('link', { name: 'Run' }).click();
    await page.getByRole('heading', { name: 'Start a job' }).waitFor();
    await page.getByLabel('greeting', { exact: true }).fill('Hello');
    await page.getByLabel('target', { exact: true }).fill('world');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByRole('heading', { name: 'Job greeter0123456789' }).waitFor();
    // The log follows the running job.
    await page.locator('pre.log', { hasText: 'Hello, world!' }).waitFor();
    await waitForState('Done');
    await page.locator('pre.log', { hasText: 'finished' }).waitFor();
    await shot('job-done');
    await go('jobs');
    await page.getByRole('row', { name: /greeter0123456789/ }).locator('.state-done').waitFor();
  });

  test('a script file on the server is started with a parameter added by hand', async () => {
    const file = join(root, 'hello-file.js');
    writeFileSync(file, 'ConsoleFeedback = true;\nLog("file job for " + Params("who"));\n');
    await go('jobs/start');
    await page.getByRole('radio', { name: 'A script file on the server' }).check();
    await page.getByLabel(/^Script file path/).fill(file);
    await page.getByRole('button', { name: 'Add another parameter' }).click();
    await page.getByLabel('Name', { exact: true }).fill('who');
    await page.getByLabel('Value', { exact: true }).fill('Ada');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByRole('heading', { name: `Job ${file}` }).waitFor();
    await waitForState('Done');
    await page.locator('pre.log', { hasText: 'file job for Ada' }).waitFor();
    // A file that does not exist is refused in words.
    await go('jobs/start');
    await page.getByRole('radio', { name: 'A script file on the server' }).check();
    await page.getByLabel(/^Script file path/).fill(join(root, 'missing.js'));
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'Not found: File does not exist' }).waitFor();
  });

  test('an endless job is halted from its page, another with halt all', async () => {
    await createScript('endless0123456789', 'Never ends', '', 'ConsoleFeedback = true;\nwhile (true) { Log("tick"); Sleep(200); }\n');
    await startScript('endless0123456789');
    await waitForState('Running');
    await page.getByRole('button', { name: 'Halt this job' }).click();
    await page.getByRole('button', { name: 'Yes, halt it' }).click();
    await waitForState('Halted');

    await startScript('endless0123456789');
    await waitForState('Running');
    await go('jobs');
    await page.getByLabel('Show').selectOption('active');
    await page.getByRole('row', { name: /endless0123456789/ }).locator('.state-running').waitFor();
    await shot('jobs');
    await page.getByRole('button', { name: 'Halt all jobs' }).click();
    await page.getByRole('button', { name: 'Yes, halt all' }).click();
    await page.getByRole('status').filter({ hasText: /Halt requested for \d+ jobs?/ }).waitFor();
    await page.getByLabel('Show').selectOption('ended');
    await page.getByLabel('State').selectOption('Halted');
    await page.waitForFunction(() => document.querySelectorAll('tbody .state-halted').length === 2, null, { timeout: 15000 });
    await page.getByLabel('Show').selectOption('all');
    await page.getByLabel('State').selectOption('');
    await page.locator('tbody .state-done').first().waitFor();
    // The picture of the jobs page the README shows (docs/jobs.png is a copy of it).
    await page.screenshot({ path: join(artefacts, 'jobs-readme.png'), clip: { x: 0, y: 0, width: 1280, height: 560 } });
  });

  test('a cron entry is previewed, created and deleted', async () => {
    await go('cron');
    const schedule = page.getByLabel('Schedule');
    await schedule.fill('0 0 * * * *');
    await page.locator('#cron-preview', { hasText: 'there is no seconds field' }).waitFor();
    await schedule.fill('*/15 9-17 * * MON-FRI');
    await page.locator('#cron-preview', { hasText: 'on Monday, Tuesday, Wednesday, Thursday and Friday' }).waitFor();
    assert.equal(await page.locator('#cron-preview ol.times li').count(), 5);
    await page.getByLabel('ID (optional)').fill('e2e-cron');
    await page.getByRole('combobox', { name: /^Stored script/ }).selectOption('greeter0123456789');
    await page.getByLabel('greeting', { exact: true }).fill('Hi');
    await page.getByRole('button', { name: 'Create cron entry' }).click();
    await page.getByRole('status').filter({ hasText: 'Cron entry e2e-cron created.' }).waitFor();
    const row = page.getByRole('row', { name: /e2e-cron/ });
    assert.match(await row.innerText(), /\*\/15 9-17 \* \* MON-FRI[\s\S]*greeting=Hi/);
    await shot('cron');
    await row.getByRole('button', { name: 'Delete' }).click();
    await row.getByRole('button', { name: 'Yes, delete' }).click();
    await page.getByRole('status').filter({ hasText: 'Cron entry e2e-cron deleted.' }).waitFor();
    await page.getByRole('row', { name: /e2e-cron/ }).waitFor({ state: 'detached' });  // the list reloads after the notice
  });

  test('an API key whitelist is checked as the service checks it; the key is created and deleted', async () => {
    await go('apikeys');
    const whitelist = page.getByLabel(/^Allowed client addresses/);
    await whitelist.fill('10.0.0.0/8\n10.0.0.300\n::ffff:10.0.0.1/104');
    await page.locator('#new-whitelist-check', { hasText: 'Not an IP address nor a network: 10.0.0.300, ::ffff:10.0.0.1/104' }).waitFor();
    await page.getByRole('button', { name: 'Create API key' }).click();
    await page.getByRole('alert').filter({ hasText: '10.0.0.300' }).waitFor();
    await whitelist.fill('10.0.0.0/8\n127.0.0.1\n2001:db8::/32');
    assert.equal(await whitelist.getAttribute('aria-invalid'), 'false');
    await page.getByRole('button', { name: 'Create API key' }).click();
    const created = page.getByRole('status').filter({ hasText: /API key created: [A-Za-z0-9]{44}/ });
    await created.waitFor();
    const key = (await created.innerText()).match(/[A-Za-z0-9]{44}/)[0];
    const row = page.getByRole('row', { name: new RegExp(key) });
    assert.match(await row.innerText(), /10\.0\.0\.0\/8, 127\.0\.0\.1, 2001:db8::\/32/);
    await shot('apikeys');
    await row.getByRole('button', { name: 'Delete' }).click();
    await row.getByRole('button', { name: 'Yes, delete' }).click();
    await page.getByRole('status').filter({ hasText: 'API key deleted.' }).waitFor();
    await page.getByRole('row', { name: new RegExp(key) }).waitFor({ state: 'detached' });  // the list reloads after the notice
  });

  test('a secret is stored and its value is never shown again', async () => {
    const value = 'TopSecret-value-4711';
    await go('secrets');
    await page.getByLabel('Name').fill('sftp-password');
    await page.getByLabel('Value').fill(value);
    assert.equal(await page.getByLabel('Value').getAttribute('type'), 'password');
    await page.getByRole('button', { name: 'Store secret' }).click();
    await page.getByRole('status').filter({ hasText: 'Secret sftp-password stored.' }).waitFor();
    assert.equal(await page.getByLabel('Value').inputValue(), '');
    await page.reload();
    await page.getByRole('row', { name: /sftp-password/ }).waitFor();
    assert.ok(!(await page.content()).includes(value));
    assert.match(await page.getByRole('row', { name: /sftp-password/ }).innerText(), /hidden/);
    // A refusal of the service is shown in words.
    await page.getByLabel('Name').fill('sftp-password');
    await page.getByLabel('Value').fill('another');
    await page.getByRole('button', { name: 'Store secret' }).click();
    await page.getByRole('alert').filter({ hasText: /It already exists: .*already exists/ }).waitFor();
    // Replacing the value in place shows neither the old nor the new one.
    const row = page.getByRole('row', { name: /sftp-password/ });
    await row.getByRole('button', { name: 'Replace value' }).click();
    await row.getByLabel('New value for sftp-password').fill('Replaced-value-0815');
    await row.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'The value of sftp-password was replaced.' }).waitFor();
    const html = await page.content();
    assert.ok(!html.includes('Replaced-value-0815') && !html.includes(value));
    await shot('secrets');
  });

  test('administrators and monitoring pages show their data', async () => {
    await go('admins');
    await page.getByRole('row', { name: new RegExp(`${USER} \\(you\\)`) }).waitFor();
    // A second administrator: created, its password changed in place (an empty one is
    // refused in words), then deleted.
    await page.getByLabel('User name').fill('operator2');
    await page.getByLabel('Password', { exact: true }).fill('first-pass');
    await page.getByRole('button', { name: 'Create administrator' }).click();
    await page.getByRole('status').filter({ hasText: 'Administrator operator2 created.' }).waitFor();
    const row = page.getByRole('row', { name: /operator2/ });
    await row.getByRole('button', { name: 'Change password' }).click();
    await row.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'Enter the new password.' }).waitFor();
    await row.getByLabel('New password for operator2').fill('second-pass');
    await row.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'Password of operator2 changed.' }).waitFor();
    await row.getByRole('button', { name: 'Delete' }).click();
    await row.getByRole('button', { name: 'Yes, delete' }).click();
    await page.getByRole('status').filter({ hasText: 'Administrator operator2 deleted.' }).waitFor();
    await page.getByRole('row', { name: /operator2/ }).waitFor({ state: 'detached' });  // the list reloads after the notice
    await go('monitor');
    await page.getByText('Processor load').waitFor();
    await page.locator('.counters', { hasText: 'Done' }).waitFor();
    await page.waitForTimeout(4500);  // a few samples for the charts
    assert.ok(await page.locator('svg.spark polyline').count() >= 4);
    await shot('monitor');
  });

  test('at phone width the pages fit the screen', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    for (const hash of ['jobs', 'scripts', 'cron', 'apikeys', 'monitor']) {
      await go(hash);
      await page.locator('h1').first().waitFor();
      await page.waitForTimeout(400);  // the page's data has arrived
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${hash} is ${overflow}px wider than the screen`);
    }
    await go('jobs');
    await shot('jobs-phone');
    await page.setViewportSize({ width: 1280, height: 860 });
  });

  test('a token revoked by the service sends the user back to the login page with a message', async () => {
    await go('jobs');
    await page.getByRole('heading', { name: 'Jobs' }).waitFor();
    const token = await page.evaluate(() => sessionStorage.getItem('ombrix.token'));
    assert.equal((await service('/logout', { token })).status, 200);
    // The job list's next refresh meets the refusal.
    await page.getByRole('heading', { name: 'Log in to Ombrix' }).waitFor();
    assert.match(await page.locator('#session-message').innerText(), /session has ended/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('ombrix.token')), null);
  });

  test('the login works by keyboard alone and says when the password is wrong', async () => {
    // The user name field has the focus when the page opens.
    await page.keyboard.type(USER);
    await page.keyboard.press('Tab');
    await page.keyboard.type('wrong password');
    await page.keyboard.press('Enter');
    await page.getByRole('alert').filter({ hasText: 'Wrong user name or password.' }).waitFor();
    await page.getByLabel('Password').fill('');
    await page.getByLabel('Password').focus();
    await page.keyboard.type(PASS);
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Jobs' }).waitFor();
    // Each page puts the focus on its heading, so the next Tab reaches its first control.
    const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
    await page.waitForFunction(() => document.activeElement.tagName === 'H1');
    assert.equal(await focused(), 'Jobs');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Start a job');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.textContent === 'Start a job' && document.activeElement.tagName === 'H1');
  });

  test('an expired token sends the user back to the login page', async () => {
    await go('jobs');
    await page.getByRole('heading', { name: 'Jobs' }).waitFor();
    // The same token with an expiry in the past (its signature no longer matches, as
    // for any token the service did not issue).
    await page.evaluate(() => {
      const [h, p, s] = sessionStorage.getItem('ombrix.token').split('.');
      const claims = JSON.parse(atob(p.replace(/-/g, '+').replace(/_/g, '/')));
      claims.exp = Math.floor(Date.now() / 1000) - 60;
      const b64 = btoa(JSON.stringify(claims)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
      sessionStorage.setItem('ombrix.token', `${h}.${b64}.${s}`);
    });
    await page.reload();
    await page.getByRole('heading', { name: 'Log in to Ombrix' }).waitFor();
    assert.match(await page.locator('#session-message').innerText(), /expired|session has ended/);
  });

  test('logging out revokes the token', async () => {
    await page.getByLabel('User name').fill(USER);
    await page.getByLabel('Password').fill(PASS);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('heading', { name: 'Jobs' }).waitFor();
    const token = await page.evaluate(() => sessionStorage.getItem('ombrix.token'));
    assert.equal((await service('/v1/adm/info', { token })).status, 200);
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.locator('#session-message', { hasText: 'You have logged out.' }).waitFor();
    assert.equal((await service('/v1/adm/info', { token })).status, 401);
  });

  test('no page broke the content security policy or threw', () => {
    assert.deepEqual(pageProblems, []);
  });
});
