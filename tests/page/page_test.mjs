// Browser test of the operator's page: Debian's chromium, driven by playwright-core, against a
// running server (or tests/page/mock_server.mjs); records go in with gatewaysim on the plain
// channel while the page is open.
//
// node page_test.mjs --url http://127.0.0.1:8180/ --gatewaysim PATH --shots DIR [--login-only]
//   HTTPTOKEN in the environment: the server was started with this token, so the test signs
//   in first. --login-only checks the sign-in and that the page then shows data, nothing more.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {chromium, request as httpRequest} from 'playwright-core';

const WAIT_MS = 15000;
const WIDTH = 1366;
const HEIGHT = 768;

function parseArguments(argv) {
  const given = {'--url': '', '--gatewaysim': '', '--shots': '', '--login-only': false};
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--login-only') {
      given['--login-only'] = true;
    } else if (argv[i] in given && i + 1 < argv.length) {
      given[argv[i]] = argv[++i];
    } else {
      throw new Error(`unknown or incomplete option ${argv[i]}`);
    }
  }
  for (const name of ['--url', '--gatewaysim', '--shots']) {
    if (!given[name]) throw new Error(`${name} is missing`);
  }
  return given;
}

const settings = parseArguments(process.argv.slice(2));
const base = new URL(settings['--url']);
const token = process.env.HTTPTOKEN || '';
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
fs.mkdirSync(settings['--shots'], {recursive: true});

// --- records

const GATEWAY_A = '02:00:00:0A:00:01';
const GATEWAY_B = '02:00:00:0B:00:02';
const GATEWAY_C = '02:00:00:0C:00:03';
const folderOf = mac => mac.replaceAll(':', '-');

function two(n) {
  return String(n).padStart(2, '0');
}

// TIME-S of a call that started a minute ago, local time: the calls are today's.
function startStamp() {
  const t = new Date(Date.now() - 60000);
  return `${two(t.getFullYear() % 100)}${two(t.getMonth() + 1)}${two(t.getDate())}` +
    `${two(t.getHours())}${two(t.getMinutes())}${two(t.getSeconds())}`;
}

let ridCounter = 0;
function record(mac, id, {type = 'OU', cpn = '8001', cdpn, route = 'IP', duration = 65}) {
  ridCounter += 1;
  return `RECORD:ID=${id}&RID=${70000 + ridCounter}-1&CALL=1&ACCOUNT=${cpn}&TYPE=${type}` +
    `&CPN=${cpn}&CDPN=${cdpn}&TIME-S=${startStamp()}&DURATION=${duration}&ROUTE=${route}` +
    `&Reserve=0&TRUNKN=1&MAC=${mac}`;
}

function sendRecords(name, records) {
  const file = path.join(workDir, name);
  fs.writeFileSync(file, records.join('\n') + '\n');
  const run = spawnSync(settings['--gatewaysim'],
    ['--file', file, '--window', '8', '--timeout-ms', '2000', '--quiet'], {encoding: 'utf8'});
  if (run.status !== 0) {
    throw new Error(`gatewaysim (${name}) ended with ${run.status}: ${run.stdout}${run.stderr}`);
  }
}

// Gateway A skips IDs 6 to 8; every call type occurs.
const FIRST_RECORDS = [
  record(GATEWAY_A, 1, {route: 'IC', cdpn: '8002'}),
  record(GATEWAY_A, 2, {cdpn: '075583001234'}),
  record(GATEWAY_A, 3, {cdpn: '13912345678'}),
  record(GATEWAY_A, 4, {cdpn: '02187654321'}),
  record(GATEWAY_A, 5, {cdpn: '02187654322'}),
  record(GATEWAY_A, 9, {cdpn: '00442079460012', duration: 600}),
  record(GATEWAY_A, 10, {cdpn: '95588'}),
  record(GATEWAY_B, 1, {cdpn: '95555'}),
  record(GATEWAY_B, 2, {type: 'IN', cpn: '075566001122', cdpn: '8003'}),
  record(GATEWAY_B, 3, {cdpn: '075561234567'}),
];
const FIRST_TYPES = {internal: 1, local: 4, domestic: 2, international: 1, special: 2};
// The last one's calling number is markup: the page must show it as text.
const HOSTILE_NUMBER = '<b>4242</b>';
const LATER_RECORDS = [
  ...[4, 5, 6].map(id => record(GATEWAY_B, id, {cdpn: `07552222000${id}`})),
  record(GATEWAY_B, 7, {cpn: HOSTILE_NUMBER, cdpn: '075522220007'}),
];
// One more than a page of calls, all with the calling number 7700.
const PAGING_CALLS = 510;
const PAGING_RECORDS = Array.from({length: PAGING_CALLS},
  (_, i) => record(GATEWAY_C, i + 1, {cpn: '7700', cdpn: `07553${String(i + 1).padStart(7, '0')}`}));

// --- checks

let failures = 0;
function check(condition, what) {
  if (!condition) {
    failures += 1;
    console.error(`FAIL: ${what}`);
  } else {
    console.log(`ok: ${what}`);
  }
}

async function textOf(page, selector) {
  const element = await page.$(selector);
  return element ? (await element.textContent()).trim() : null;
}

// Waits, bounded, until the element's text is the expected one; true when it came.
async function waitForText(page, selector, expected, what) {
  try {
    await page.waitForFunction(([s, want]) => {
      const element = document.querySelector(s);
      return element !== null && element.textContent.trim() === want;
    }, [selector, expected], {timeout: WAIT_MS});
    check(true, what);
    return true;
  } catch (e) {
    check(false, `${what}: "${await textOf(page, selector)}", expected "${expected}"`);
    return false;
  }
}

async function waitFor(page, predicate, argument, what) {
  try {
    await page.waitForFunction(predicate, argument, {timeout: WAIT_MS});
    check(true, what);
  } catch (e) {
    check(false, what);
  }
}

async function shot(page, name) {
  const file = path.join(settings['--shots'], name);
  await page.screenshot({path: file});
  console.log(`screenshot ${file}`);
}

// Errors the page reports. A phase that breaks the network on purpose expects the browser's
// own "Failed to load resource" lines and sets allowNetworkErrors.
function watchErrors(page) {
  const watch = {console: [], page: [], allowNetworkErrors: false};
  page.on('console', message => {
    if (message.type() !== 'error') return;
    if (watch.allowNetworkErrors && message.text().startsWith('Failed to load resource')) return;
    watch.console.push(message.text());
  });
  page.on('pageerror', error => watch.page.push(String(error)));
  // The console names no address: keep it, to tell which request failed.
  page.on('response', response => {
    if (response.status() >= 400 && !watch.allowNetworkErrors) {
      watch.console.push(`${response.status()} from ${response.url()}`);
    }
  });
  return watch;
}

// --- the sign-in

async function signIn(page) {
  await page.goto(base.href);
  check(await page.isVisible('#login-form'), 'without a token the page asks to sign in');
  check(!(await page.$('#devices')), 'without a token no data is shown');
  for (const selector of ['h1', 'label[for=token]', '#login-form button[type=submit]']) {
    check(((await textOf(page, selector)) || '').length > 0, `the sign-in form has its text (${selector})`);
  }
  check(await page.isHidden('#login-failed'), 'no error before a token was tried');

  await page.fill('#token', token + 'x');
  await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
  check(await page.isVisible('#login-form'), 'a wrong token is refused');
  check(await page.isVisible('#login-failed'), 'a wrong token shows an error');
  await shot(page, 'login.png');

  const api = await httpRequest.newContext({baseURL: base.href});
  const refused = await api.get('/api/status');
  check(refused.status() === 401, `the API refuses a request without token (${refused.status()})`);
  const bearer = await api.get('/api/status', {headers: {Authorization: `Bearer ${token}`}});
  check(bearer.ok(), `the API answers with the bearer token (${bearer.status()})`);
  await api.dispose();

  await page.fill('#token', token);
  await Promise.all([page.waitForNavigation(), page.click('#login-form button[type=submit]')]);
  check(await page.isVisible('#devices'), 'the right token opens the page');

  // The browser keeps a session value that ends, never the token.
  const cookies = await page.context().cookies();
  const session = cookies.find(cookie => cookie.name === 'pelmora_session');
  check(Boolean(session) && /^[0-9a-f]{32,}$/.test(session.value),
    'the sign-in sets a random session value');
  check(Boolean(session) && session.httpOnly && session.sameSite === 'Strict',
    'the session cookie is HttpOnly and SameSite=Strict');
  const hours = session ? (session.expires - Date.now() / 1000) / 3600 : 0;
  check(hours > 11 && hours <= 12.1, `the session ends after 12 hours (${hours.toFixed(2)})`);
  check(cookies.every(cookie => !cookie.value.includes(token)), 'no cookie holds the token');
}

// --- the page

async function checkAssets(context) {
  // The browser's cookie goes along, so this works with a token as well.
  for (const [asset, type] of [['/', 'text/html'], ['/page.css', 'text/css'],
    ['/page.js', 'javascript'], ['/login', 'text/html']]) {
    const response = await context.request.get(new URL(asset, base).href);
    const contentType = response.headers()['content-type'] || '';
    check(response.ok() && contentType.includes(type) && /charset=utf-8/i.test(contentType),
      `${asset} is served as ${contentType}`);
  }
}

async function checkFirstRecords(page) {
  await waitForText(page, '#count-records', String(FIRST_RECORDS.length),
    'the counter shows the records sent');
  for (const [type, count] of Object.entries(FIRST_TYPES)) {
    await waitForText(page, `#type-chart [data-type=${type}] .value`, String(count),
      `the chart shows ${count} ${type}`);
  }
  const words = {internal: '内线', local: '市话', domestic: '国内长途', international: '国际长途',
    special: '特服电话'};
  for (const [type, word] of Object.entries(words)) {
    check((await textOf(page, `#type-chart [data-type=${type}] .label`)) === word,
      `the chart names ${type} ${word}`);
  }

  const rowA = `#devices tr[data-mac="${folderOf(GATEWAY_A)}"]`;
  const rowB = `#devices tr[data-mac="${folderOf(GATEWAY_B)}"]`;
  const cells = async row => page.$$eval(`${row} td`, tds => tds.map(td => td.textContent.trim()));
  const a = await cells(rowA);
  const b = await cells(rowB);
  const time = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;
  // device, first seen, last seen, records, last ID, gaps, missing, state
  check(a.length === 8 && time.test(a[1]) && time.test(a[2]), `gateway A has its times: ${a}`);
  check(a[3] === '7' && a[4] === '10', `gateway A: 7 records, last ID 10: ${a}`);
  check(a[5] === '6–8' && a[6] === '3', `gateway A: the skipped IDs 6-8 are a gap of 3: ${a}`);
  check(a[7] === '正常', `gateway A is heard from: ${a[7]}`);
  check(b[3] === '3' && b[4] === '3' && b[5] === '' && b[6] === '0', `gateway B has no gap: ${b}`);
  const order = await page.$$eval('#devices tbody tr', rows => rows.map(r => r.dataset.mac));
  check(order.indexOf(folderOf(GATEWAY_A)) < order.indexOf(folderOf(GATEWAY_B)),
    'gateways are listed by MAC');
}

async function checkCounterRises(page) {
  await page.evaluate(() => { window.notReloaded = true; });
  sendRecords('later.txt', LATER_RECORDS);
  const total = FIRST_RECORDS.length + LATER_RECORDS.length;
  await waitForText(page, '#count-records', String(total),
    'the counter rises while the page is open');
  await waitForText(page, '#type-chart [data-type=local] .value',
    String(FIRST_TYPES.local + LATER_RECORDS.length), 'the chart follows');
  await waitForText(page, `#devices tr[data-mac="${folderOf(GATEWAY_B)}"] td:nth-child(5)`, '7',
    'the gateway table follows');
  check(await page.evaluate(() => window.notReloaded === true), 'without reloading the page');

  // A status that changes nothing in the table leaves its rows alone (a selection survives).
  const row = `#devices tr[data-mac="${folderOf(GATEWAY_A)}"]`;
  await page.$eval(row, element => { element.dataset.kept = 'yes'; });
  const before = await textOf(page, '#now');
  await waitFor(page, time => document.getElementById('now').textContent !== time, before,
    'the status is fetched again');
  check((await page.$eval(row, element => element.dataset.kept)) === 'yes',
    'an unchanged gateway table is not drawn again');
}

// "YYYY-MM-DD HH:MM:SS" moved by some seconds, computed as if UTC like the page does.
function shiftedTime(text, seconds) {
  const p = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  const t = new Date(Date.UTC(+p[1], p[2] - 1, +p[3], +p[4], +p[5], +p[6]) + seconds * 1000);
  return `${t.getUTCFullYear()}-${two(t.getUTCMonth() + 1)}-${two(t.getUTCDate())} ` +
    `${two(t.getUTCHours())}:${two(t.getUTCMinutes())}:${two(t.getUTCSeconds())}`;
}

// The server's status, with gateway A last heard from 61 minutes before "now" and B 59:
// one is silent, the other not yet.
async function showSilentGateway(page) {
  await page.route('**/api/status', async route => {
    const response = await route.fetch();
    const status = await response.json();
    const lastSeen = {[folderOf(GATEWAY_A)]: -61 * 60, [folderOf(GATEWAY_B)]: -59 * 60};
    for (const device of status.devices) {
      if (!(device.mac in lastSeen)) continue;
      device.first_seen = shiftedTime(status.now, -3 * 3600);
      device.last_seen = shiftedTime(status.now, lastSeen[device.mac]);
    }
    await route.fulfill({response, json: status});
  });
  const rowA = `#devices tr[data-mac="${folderOf(GATEWAY_A)}"]`;
  const rowB = `#devices tr[data-mac="${folderOf(GATEWAY_B)}"]`;
  await waitForText(page, `${rowA} td.state`, '超过一小时无记录',
    'a gateway silent for 61 minutes says so');
  check(await page.$eval(rowA, row => row.classList.contains('silent')),
    'and stands out (class silent)');
  check((await textOf(page, `${rowB} td.state`)) === '正常' &&
    !(await page.$eval(rowB, row => row.classList.contains('silent'))),
    'a gateway silent for 59 minutes does not');
}

// The alerts that hold now: no panel without any; one that the server reports is listed
// with its text and since when, and the panel goes again when it clears.
async function checkAlerts(page) {
  check(await page.$eval('#alerts-panel', panel => panel.hidden), 'no alerts panel without alerts');
  const alert = {condition: 'disk_low', mac: '', since: '2024-05-01 12:00:00', value: 7,
    text: '话单所在磁盘剩余空间 7%, 低于 10% <b>(free space on the records\' disk 7%, below 10%)</b>'};
  await page.route('**/api/status', async route => {
    const response = await route.fetch();
    const status = await response.json();
    status.alerts = [alert];
    await route.fulfill({response, json: status});
  });
  await waitForText(page, '#alerts li[data-condition="disk_low"] .text', alert.text,
    'an alert that holds is listed, its text as text');
  check((await textOf(page, '#alerts li .since')) === '自 2024-05-01 12:00:00 起',
    'with the time it was raised');
  check(!(await page.$eval('#alerts-panel', panel => panel.hidden)), 'in a panel that shows');
  await page.unroute('**/api/status');
  await waitFor(page, () => document.getElementById('alerts-panel').hidden, undefined,
    'the panel goes once the alert cleared');
}

async function checkStatusFailure(page, watch) {
  await page.unroute('**/api/status');
  watch.allowNetworkErrors = true;
  await page.route('**/api/status', route => route.abort());
  await waitFor(page, () => {
    const box = document.getElementById('status-error');
    return !box.hidden && box.textContent.includes('无法获取服务器状态');
  }, undefined, 'a failed status request shows an error on the page');
  await page.unroute('**/api/status');
  await waitFor(page, () => document.getElementById('status-error').hidden, undefined,
    'the error goes once the server answers again');
  watch.allowNetworkErrors = false;
}

async function search(page, number) {
  await page.fill('#search-number', number);
  await Promise.all([
    page.waitForResponse(response => response.url().includes('/api/calls')),
    page.click('#search-form button[type=submit]'),
  ]);
}

async function checkSearch(page) {
  const cdpns = () => page.$$eval('#calls tbody td.cdpn', tds => tds.map(td => td.textContent));
  await search(page, '4420794600');
  await waitFor(page, () => document.querySelectorAll('#calls tbody tr').length === 1, undefined,
    'a search by part of a number finds its call');
  const row = await page.$$eval('#calls tbody tr:first-child td', tds => tds.map(t => t.textContent));
  check(row.includes('00442079460012') && row.includes('国际长途') && row.includes('600') &&
    row.includes(folderOf(GATEWAY_A)), `the call's row: ${row}`);

  await search(page, '0218765432');
  await waitFor(page, () => document.querySelectorAll('#calls tbody tr').length === 2, undefined,
    'a number in two calls finds both');
  check((await cdpns()).sort().join() === '02187654321,02187654322', 'the two calls');

  await search(page, '075566001122');
  await waitFor(page, () => document.querySelectorAll('#calls tbody tr').length === 1, undefined,
    'a calling number is found too');

  await search(page, '4242');
  await waitForText(page, '#calls tbody td.cpn', HOSTILE_NUMBER, 'markup in a number is shown as text');
  check(!(await page.$('#calls tbody b')), 'and not made into an element');

  await search(page, '99999999');
  await waitForText(page, '#search-message', '没有找到通话。', 'a number in no call finds none');
  check(await page.isHidden('#calls'), 'and shows no table');

  await page.fill('#search-date', '2001-02-03');
  await search(page, '4420794600');
  await waitForText(page, '#search-message', '没有找到通话。', 'the call is not found on another day');
  await page.fill('#search-date', '');

  let sent = false;
  const listen = requested => { if (requested.url().includes('/api/calls')) sent = true; };
  page.on('request', listen);
  await page.fill('#search-number', '12a');
  await page.click('#search-form button[type=submit]');
  await waitForText(page, '#search-message', '号码只能包含数字。', 'a number with a letter is refused');
  page.off('request', listen);
  check(!sent, 'and never sent');

  await search(page, '4420794600');
}

// This month's costs as the server works them out, and the box that rates one call.
async function checkCosts(page) {
  const api = page.context().request;
  const costs = await (await api.get(new URL('/api/costs', base).href)).json();
  await waitForText(page, '#costs-total', costs.total, "the month's total is the server's");
  check((await textOf(page, '#costs-month')) === costs.month, `the month is shown: ${costs.month}`);
  const types = await page.$$eval('#costs-types tbody tr', rows => rows.length);
  check(types === costs.by_call_type.length, `a row per call type (${types})`);

  const number = '02112345678';
  await page.fill('#rate-number', number);
  await page.fill('#rate-seconds', '61');
  await Promise.all([
    page.waitForResponse(response => response.url().includes('/api/rate')),
    page.click('#rate-form button[type=submit]'),
  ]);
  const rated = await (await api.get(new URL(`/api/rate?number=${number}&seconds=61`, base).href)).json();
  await waitForText(page, '#rate-type', '国内长途', 'the box shows the call type of the number');
  const cost = await textOf(page, '#rate-cost');
  check(cost.startsWith(`${rated.cost} 元`), `the box shows the server's cost: ${cost}`);
  const rule = await textOf(page, '#rate-rule');
  check(rated.rule ? rule.startsWith(rated.rule) : rule.length > 0, `the box names the rule: ${rule}`);

  let sent = false;
  const listen = requested => { if (requested.url().includes('/api/rate')) sent = true; };
  page.on('request', listen);
  await page.fill('#rate-number', '<b>1</b>');
  await page.click('#rate-form button[type=submit]');
  await waitForText(page, '#rate-message', '号码须为 1 至 32 位数字，时长须为整数秒。',
    'a number with markup is refused');
  page.off('request', listen);
  check(!sent, 'and never sent');
  check(await page.isHidden('#rate-answer'), 'and no answer is shown for it');
  check(!(await page.$('.costs b')), 'no markup became an element');
}

async function checkPaging(page) {
  sendRecords('paging.txt', PAGING_RECORDS);
  await search(page, '7700');
  await waitFor(page, () => document.querySelectorAll('#calls tbody tr').length === 500, undefined,
    'the first page holds 500 calls');
  await waitForText(page, '#page-text', `第 1 / 2 页，共 ${PAGING_CALLS} 条`, 'page 1 of 2');
  check(await page.isDisabled('#page-previous'), 'no page before the first');
  await Promise.all([
    page.waitForResponse(response => response.url().includes('page=2')),
    page.click('#page-next'),
  ]);
  await waitFor(page, n => document.querySelectorAll('#calls tbody tr').length === n,
    PAGING_CALLS - 500, 'the second page holds the rest');
  await waitForText(page, '#page-text', `第 2 / 2 页，共 ${PAGING_CALLS} 条`, 'page 2 of 2');
  check(await page.isDisabled('#page-next'), 'no page after the last');
  const total = FIRST_RECORDS.length + LATER_RECORDS.length + PAGING_CALLS;
  await waitForText(page, '#count-records', String(total), 'the counter counts them all');
}

async function checkEnglish(page) {
  await page.click('#language');
  check((await page.getAttribute('html', 'lang')) === 'en', 'the switch sets lang="en"');
  check((await textOf(page, 'h1')) === 'Pelmora call-record monitor', 'the heading is English');
  check((await textOf(page, '#type-chart [data-type=international] .label')) === 'International',
    'the chart is English');
  check((await textOf(page, '#devices th:first-child')) === 'Device (MAC)', 'the table is English');
  check((await textOf(page, '#page-text')) === `Page 2 of 2, ${PAGING_CALLS} calls`,
    'the search results are English');
  check((await textOf(page, '#language')) === '中文', 'the button offers Chinese');
  const strays = await page.evaluate(() =>
    [...document.querySelectorAll('[data-text], #page-text, td.state')]
      .map(element => element.textContent)
      .filter(text => /[\u4e00-\u9fff]/.test(text)));
  check(strays.length === 0, `no Chinese is left in the page's own texts: ${strays}`);
  await search(page, '0218765432');
  await waitFor(page, () => document.querySelectorAll('#calls tbody tr').length === 2, undefined,
    'searching in English');
  await shot(page, 'page-en.png');
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === 'en', undefined,
    {timeout: WAIT_MS}).catch(() => {});
  check((await textOf(page, 'h1')) === 'Pelmora call-record monitor', 'the choice survives a reload');
  await page.click('#language');
  check((await page.getAttribute('html', 'lang')) === 'zh-CN', 'and back to Chinese');
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const context = await browser.newContext({viewport: {width: WIDTH, height: HEIGHT},
      locale: 'zh-CN'});
    const page = await context.newPage();
    const watch = watchErrors(page);

    sendRecords('first.txt', FIRST_RECORDS);
    if (token) {
      await signIn(page);
    } else {
      await page.goto(base.href);
    }
    await checkAssets(context);
    if (settings['--login-only']) {
      await waitFor(page, () => document.getElementById('count-records').textContent !== '–',
        undefined, 'after signing in the counters come');
    } else {
      await checkFirstRecords(page);
      await checkCounterRises(page);
      await checkSearch(page);
      await checkCosts(page);
      await checkAlerts(page);
      await showSilentGateway(page);
      await shot(page, 'page-zh.png');
      await checkStatusFailure(page, watch);
      await checkPaging(page);
      await checkEnglish(page);
    }
    check(watch.console.length === 0, `no console error: ${watch.console.join(' | ')}`);
    check(watch.page.length === 0, `no page error: ${watch.page.join(' | ')}`);
    await context.close();
  } finally {
    await browser.close();
    fs.rmSync(workDir, {recursive: true, force: true});
  }
}

main().then(() => {
  console.log(failures === 0 ? 'page test passed' : `page test: ${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}, error => {
  console.error(`page test: ${error.stack || error}`);
  process.exit(1);
});
