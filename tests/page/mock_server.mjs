// A stand-in for the server's monitoring endpoint, so that the page and its browser test can
// be worked on without the C++ server: it takes plain-channel records on UDP (gatewaysim
// sends them), acknowledges them, counts them, and answers /api/status and /api/calls in the
// server's JSON, with the same sign-in rules. It files nothing.
//
// node mock_server.mjs --http-port 8180 [--udp-port 1809] [--area-code 0755]
//   (HTTPTOKEN in the environment turns the sign-in on)
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.resolve(here, '../../server/monitor/page');
const PER_PAGE = 500;
// The project's version, as the server reports it.
const VERSION = /project\(Pelmora VERSION ([0-9.]+)/
  .exec(fs.readFileSync(path.resolve(here, '../../CMakeLists.txt'), 'utf8'))?.[1] ?? '';
const DUPLICATE_SECONDS = 10;

function options(argv) {
  const given = {'--http-port': '8180', '--udp-port': '1809', '--area-code': '0755'};
  for (let i = 0; i < argv.length; i += 2) {
    if (!(argv[i] in given) || i + 1 >= argv.length) {
      console.error(`mock_server: unknown or incomplete option ${argv[i]}`);
      process.exit(2);
    }
    given[argv[i]] = argv[i + 1];
  }
  return given;
}

const settings = options(process.argv.slice(2));
const token = process.env.HTTPTOKEN || '';

// --- the records received

function two(n) {
  return String(n).padStart(2, '0');
}

function localTime(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

const started = localTime(new Date());
const totals = {datagrams: 0, records: 0, records_plain: 0, records_encrypted: 0, acks_sent: 0,
  acks_withheld: 0, duplicates: 0, unknown: 0,
  failed_writes: {day_txt: 0, day_csv: 0, day_old: 0, workbook: 0, event_log: 0}};
const types = {internal: 0, local: 0, domestic: 0, international: 0, special: 0};
const devices = new Map();
const calls = [];
const recent = new Map();

const TYPE_WORDS = {internal: '内线', local: '市话', domestic: '国内长途', international: '国际长途',
  special: '特服电话'};
// A few entries of the server's default special-number list; enough for tests.
const SPECIAL = [/^11[0-9]$/, /^12[0-9]$/, /^95/, /^96/, /^100/, /^400/, /^800/];

// The server's rules, shortened: enough to tell the test's numbers apart.
function callType(fields) {
  if (fields.ROUTE === 'IC' || fields.TYPE === 'LO') return 'internal';
  const number = fields.TYPE === 'IN' ? fields.CPN || '' : fields.CDPN || '';
  if (number.startsWith('00')) return 'international';
  if (/^1[3458]\d{9}$/.test(number)) return 'local';
  if (number.startsWith('0')) {
    return number.startsWith(settings['--area-code']) ? 'local' : 'domestic';
  }
  return SPECIAL.some(entry => entry.test(number)) ? 'special' : 'local';
}

function recordFields(text) {
  if (!text.startsWith('RECORD:')) return null;
  const fields = {};
  for (const pair of text.slice(7).split('&')) {
    const equals = pair.indexOf('=');
    if (equals > 0) fields[pair.slice(0, equals)] = pair.slice(equals + 1);
  }
  return /^\d+$/.test(fields.ID || '') ? fields : null;
}

// "YYMMDDHHMMSS" plus seconds -> "YYYYMMDDHHMMSS"
function endTime(start, seconds) {
  const p = /^(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)$/.exec(start);
  if (!p) return '';
  const date = new Date(2000 + +p[1], p[2] - 1, +p[3], +p[4], +p[5], +p[6] + seconds);
  return `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}` +
    `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
}

function file(fields, now) {
  const mac = (fields.MAC || '').replaceAll(':', '-');
  const type = callType(fields);
  types[type] += 1;
  totals.records += 1;
  totals.records_plain += 1;
  const device = devices.get(mac) ||
    {mac, first_seen: localTime(now), last_seen: '', records: 0, ids: new Set(), last_id: ''};
  devices.set(mac, device);
  device.last_seen = localTime(now);
  device.records += 1;
  device.ids.add(Number(fields.ID));
  device.last_id = fields.ID;
  const start = fields['TIME-S'] || '';
  calls.push({device: mac, rid: fields.RID || '', account: fields.ACCOUNT || '',
    cpn: fields.CPN || '', cdpn: fields.CDPN || '', call_type: type,
    call_type_text: TYPE_WORDS[type],
    direction: {OU: '呼出', IN: '呼入', LO: '内部'}[fields.TYPE] || '',
    route: fields.ROUTE === 'IC' ? '内部' : 'IP中继', start: start ? '20' + start : '',
    end: endTime(start, Number(fields.DURATION) || 0), duration: fields.DURATION || '',
    trunk: fields.TRUNKN || ''});
}

function receive(message, sender, socket) {
  const text = message.toString('latin1').replace(/\0.*$/s, '');
  totals.datagrams += 1;
  const fields = recordFields(text);
  if (!fields) {
    totals.unknown += 1;
    return;
  }
  const now = new Date();
  const seen = recent.get(text);
  if (seen !== undefined && now - seen < DUPLICATE_SECONDS * 1000) {
    totals.duplicates += 1;
  } else {
    recent.set(text, now.getTime());
    file(fields, now);
  }
  const ampersand = text.indexOf('&');
  socket.send(Buffer.from(text.slice(0, ampersand < 0 ? 0 : ampersand) + '\0', 'latin1'),
    sender.port, sender.address);
  totals.acks_sent += 1;
}

// Ranges of IDs between the lowest and the highest received that never came.
function gaps(ids) {
  const sorted = [...ids].sort((a, b) => a - b);
  const ranges = [];
  for (let i = 1; i < sorted.length; ++i) {
    if (sorted[i] > sorted[i - 1] + 1) ranges.push([sorted[i - 1] + 1, sorted[i] - 1]);
  }
  return ranges;
}

function status() {
  const now = new Date();
  const list = [...devices.values()].sort((a, b) => (a.mac < b.mac ? -1 : a.mac > b.mac ? 1 : 0));
  return {version: VERSION, started, now: localTime(now), date: localTime(now).slice(0, 10),
    channel: 'plain', totals, types,
    devices: list.map(device => {
      const ranges = gaps(device.ids);
      return {mac: device.mac, first_seen: device.first_seen, last_seen: device.last_seen,
        records: device.records, last_id: device.last_id, gaps: ranges,
        missing: ranges.reduce((sum, [low, high]) => sum + high - low + 1, 0)};
    })};
}

function findCalls(query) {
  const today = localTime(new Date()).slice(0, 10);
  const date = query.get('date') ?? today;
  const number = query.get('number') ?? '';
  const device = query.get('device') ?? '';
  const page = query.get('page') ?? '1';
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date) || !/^\d{0,32}$/.test(number) ||
      !/^[0-9A-Fa-f-]{0,40}$/.test(device) || !/^[1-9]\d{0,5}$/.test(page)) {
    return null;
  }
  const compact = date.replaceAll('-', '');
  const found = calls.filter(call => call.start.startsWith(compact) &&
    (!device || call.device === device) &&
    (!number || call.cpn.includes(number) || call.cdpn.includes(number)));
  const first = (Number(page) - 1) * PER_PAGE;
  return {date, page: Number(page), per_page: PER_PAGE, total: found.length,
    calls: found.slice(first, first + PER_PAGE)};
}

// --- HTTP

const ASSETS = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/login': ['login.html', 'text/html; charset=utf-8'],
  '/page.css': ['page.css', 'text/css; charset=utf-8'],
  '/page.js': ['page.js', 'text/javascript; charset=utf-8'],
};
// The page works under this policy: no inline script or style, nothing from elsewhere; its
// icon is a data: URL, so that the browser asks for no /favicon.ico.
const COMMON_HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Content-Security-Policy': "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'",
};

function send(response, code, type, body, headers = {}) {
  response.writeHead(code, {...COMMON_HEADERS, 'Content-Type': type, ...headers});
  response.end(body);
}

function sendJson(response, code, value) {
  send(response, code, 'application/json; charset=utf-8', JSON.stringify(value));
}

function sendAsset(response, url) {
  const [name, type] = ASSETS[url];
  send(response, 200, type, fs.readFileSync(path.join(pageDir, name)));
}

// As the server does: a random session value in the cookie, never the token.
const sessions = new Set();

function signedIn(request) {
  if (!token) return true;
  if (request.headers.authorization === `Bearer ${token}`) return true;
  return (request.headers.cookie || '').split(';')
    .some(pair => pair.trim().startsWith('pelmora_session=') &&
      sessions.has(pair.trim().slice('pelmora_session='.length)));
}

function signIn(request, response) {
  let body = '';
  request.setEncoding('latin1');
  request.on('data', chunk => {
    body += chunk;
    if (body.length > 4096) request.destroy();
  });
  request.on('end', () => {
    const given = new URLSearchParams(body).get('token');
    if (token && given === token) {
      const session = crypto.randomBytes(16).toString('hex');
      sessions.add(session);
      send(response, 303, 'text/plain; charset=utf-8', '', {Location: '/',
        'Set-Cookie': `pelmora_session=${session}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict`});
    } else {
      send(response, 303, 'text/plain; charset=utf-8', '', {Location: '/login?failed=1'});
    }
  });
}

function serve(request, response) {
  const url = new URL(request.url, 'http://localhost');
  if (url.pathname === '/login' && request.method === 'POST') return signIn(request, response);
  if (request.method !== 'GET') return sendJson(response, 405, {error: 'method not allowed'});
  // The page's own files hold no data: the sign-in form needs them before there is a token.
  if (url.pathname === '/login' || url.pathname === '/page.css' || url.pathname === '/page.js') {
    return sendAsset(response, url.pathname);
  }
  if (!signedIn(request)) {
    if (url.pathname === '/') return sendAsset(response, '/login');
    return sendJson(response, 401, {error: 'sign in first'});
  }
  if (url.pathname === '/') return sendAsset(response, '/');
  if (url.pathname === '/api/status') return sendJson(response, 200, status());
  if (url.pathname === '/api/calls') {
    const found = findCalls(url.searchParams);
    return found ? sendJson(response, 200, found) : sendJson(response, 400, {error: 'bad query'});
  }
  if (url.pathname === '/api/costs') return sendJson(response, 200, monthCosts());
  if (url.pathname === '/api/rate') {
    const rated = rateCall(url.searchParams);
    return rated ? sendJson(response, 200, rated) : sendJson(response, 400, {error: 'bad query'});
  }
  return sendJson(response, 404, {error: 'not found'});
}

// The costs' answers in the server's shape, with fixed figures: the mock has no tariff.
function monthCosts() {
  const now = new Date();
  const month = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}`;
  return {month, through: `${month}-${String(now.getDate()).padStart(2, '0')}`,
    tariff_version: 'mock', calls: 0, charged_calls: 0, unrated_calls: 0, copies_left_out: 0,
    total_fen: 0, total: '0.00', by_department: [], by_call_type: [], top_extensions: [],
    tariff_problems: [], department_problems: []};
}

function rateCall(parameters) {
  const number = parameters.get('number') || '';
  const seconds = parameters.get('seconds') || '';
  if (!/^\d{1,32}$/.test(number) || !/^\d{1,9}$/.test(seconds)) return null;
  const domestic = number.startsWith('0') && !number.startsWith('0755');
  return {number, seconds: Number(seconds), call_type: domestic ? 'domestic' : 'local',
    word: domestic ? '国内长途' : '市话', rule: domestic ? '国内长途' : '市话', band: '',
    charged: true, free: false, rated: true, units: Math.ceil(Number(seconds) / 60),
    fen: 30 * Math.ceil(Number(seconds) / 60),
    cost: (0.3 * Math.ceil(Number(seconds) / 60)).toFixed(2), tariff_version: 'mock',
    charges: null};
}

const socket = dgram.createSocket('udp4');
socket.on('message', (message, sender) => receive(message, sender, socket));
socket.bind(Number(settings['--udp-port']), '127.0.0.1');
http.createServer(serve).listen(Number(settings['--http-port']), '127.0.0.1', () => {
  console.log(`mock server on http://127.0.0.1:${settings['--http-port']}/`);
});
