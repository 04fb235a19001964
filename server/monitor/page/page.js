// The operator's page: today's counters, calls by type, the gateways, a search by number,
// this month's costs and the cost of a call to a number, in Chinese or English. Every value comes from the network and is set as text, never as
// markup. No library: the PCs beside the gateways have no internet. Written for browsers
// from 2017 on (Chrome 61, Firefox 60: async functions, no ?? or ?.), which older PCs keep.
'use strict';

const TEXTS = {
  zh: {
    pageTitle: 'Pelmora 话单采集监控',
    loginTitle: 'Pelmora 登录',
    heading: 'Pelmora 话单采集监控',
    language: 'English',
    version: '版本',
    channel: '通道',
    channelPlain: '明文',
    channelEncrypted: '加密',
    started: '启动于',
    now: '服务器时间',
    totalsHeading: '今日统计',
    records: '已存记录',
    datagrams: '收到数据报',
    acksSent: '已发确认',
    acksWithheld: '未发确认',
    duplicates: '重复记录',
    unknown: '无法识别',
    recordsPlain: '明文记录',
    recordsEncrypted: '加密记录',
    failedWrites: '写入失败',
    failedWritesTip: '当日文本 {day_txt}，CSV {day_csv}，旧格式 {day_old}，Excel {workbook}，事件日志 {event_log}',
    chartHeading: '今日通话类型',
    internal: '内线',
    local: '市话',
    domestic: '国内长途',
    international: '国际长途',
    special: '特服电话',
    devicesHeading: '网关',
    colDevice: '设备 (MAC)',
    colFirstSeen: '首次收到',
    colLastSeen: '最近收到',
    colRecords: '记录数',
    colLastId: '最后 ID',
    colGaps: '缺失 ID',
    colMissing: '缺失数',
    colState: '状态',
    stateOk: '正常',
    stateSilent: '超过一小时无记录',
    stateUnknown: '—',
    moreGaps: '另有 {count} 段',
    noDevices: '今天还没有网关发来记录。',
    devicesBeyond: '表中只列出今天最先出现的 {listed} 个设备；此后另有约 {devices} 个设备发来 {records} 条记录，合并计数。',
    searchHeading: '按号码查询通话',
    searchNumber: '主叫或被叫号码',
    searchDate: '日期',
    searchButton: '查询',
    searchDigitsOnly: '号码只能包含数字。',
    searching: '正在查询……',
    noCalls: '没有找到通话。',
    colStart: '开始',
    colEnd: '结束',
    colCpn: '主叫',
    colCdpn: '被叫',
    colType: '类型',
    colDirection: '方向',
    colDuration: '时长 (秒)',
    colRoute: '路由',
    colTrunk: '中继',
    colRid: '记录号',
    previousPage: '上一页',
    nextPage: '下一页',
    pageText: '第 {page} / {pages} 页，共 {total} 条',
    alertsHeading: '当前告警',
    alertSince: '自 {since} 起',
    statusError: '无法获取服务器状态（{reason}），稍后自动重试。',
    searchError: '查询失败（{reason}）。',
    reasonNetwork: '网络错误',
    reasonHttp: 'HTTP {code}',
    reasonData: '数据格式错误',
    tokenLabel: '访问令牌',
    loginButton: '登录',
    loginFailed: '令牌错误，请重新输入。',
    costsHeading: '本月费用（截至今日）',
    costsTotal: '合计',
    costsNote: '共 {calls} 次通话，{unrated} 次收费通话没有计费规则',
    costsError: '无法获取本月费用（{reason}），稍后自动重试。',
    colDepartment: '部门',
    colExtension: '分机',
    colCalls: '通话',
    colCost: '费用 (元)',
    noType: '未分类',
    tariffProblem: 'tariff.ini 第 {line} 行被忽略：{reason}',
    departmentProblem: 'departments.ini 第 {line} 行被忽略：{reason}',
    rateNumber: '被叫号码',
    rateSeconds: '时长 (秒)',
    rateButton: '计算费用',
    rateDigitsOnly: '号码须为 1 至 32 位数字，时长须为整数秒。',
    rateError: '计算失败（{reason}）。',
    rateType: '通话类型',
    rateRule: '适用规则',
    rateCost: '费用',
    rateNoRule: '无规则（不计费）',
    rateNotCharged: '此类通话不收费',
    rateFree: '免费',
    rateBand: '{rule}（时段：{band}）',
    rateCostText: '{cost} 元（{units} 个计费单位）',
  },
  en: {
    pageTitle: 'Pelmora call-record monitor',
    loginTitle: 'Pelmora sign-in',
    heading: 'Pelmora call-record monitor',
    language: '中文',
    version: 'Version',
    channel: 'Channel',
    channelPlain: 'plain',
    channelEncrypted: 'encrypted',
    started: 'Started',
    now: 'Server time',
    totalsHeading: 'Today',
    records: 'Records filed',
    datagrams: 'Datagrams',
    acksSent: 'Acks sent',
    acksWithheld: 'Acks withheld',
    duplicates: 'Duplicates',
    unknown: 'Unrecognised',
    recordsPlain: 'Plain records',
    recordsEncrypted: 'Encrypted records',
    failedWrites: 'Failed writes',
    failedWritesTip: 'day text {day_txt}, CSV {day_csv}, old layout {day_old}, workbook {workbook}, event log {event_log}',
    chartHeading: "Today's calls by type",
    internal: 'Internal',
    local: 'Local',
    domestic: 'Domestic long distance',
    international: 'International',
    special: 'Special service',
    devicesHeading: 'Gateways',
    colDevice: 'Device (MAC)',
    colFirstSeen: 'First seen',
    colLastSeen: 'Last seen',
    colRecords: 'Records',
    colLastId: 'Last ID',
    colGaps: 'Missing IDs',
    colMissing: 'Missing',
    colState: 'State',
    stateOk: 'OK',
    stateSilent: 'Silent for over an hour',
    stateUnknown: '—',
    moreGaps: '{count} more',
    noDevices: 'No gateway has sent a record today.',
    devicesBeyond: 'The table lists the first {listed} devices of the day; about {devices} more devices sent {records} records, counted together.',
    searchHeading: 'Find calls by number',
    searchNumber: 'Calling or called number',
    searchDate: 'Date',
    searchButton: 'Search',
    searchDigitsOnly: 'A number has digits only.',
    searching: 'Searching…',
    noCalls: 'No calls found.',
    colStart: 'Start',
    colEnd: 'End',
    colCpn: 'Caller',
    colCdpn: 'Called',
    colType: 'Type',
    colDirection: 'Direction',
    colDuration: 'Duration (s)',
    colRoute: 'Route',
    colTrunk: 'Trunk',
    colRid: 'Record ID',
    previousPage: 'Previous',
    nextPage: 'Next',
    pageText: 'Page {page} of {pages}, {total} calls',
    alertsHeading: 'Alerts now',
    alertSince: 'since {since}',
    statusError: 'Cannot get the server status ({reason}); trying again shortly.',
    searchError: 'The search failed ({reason}).',
    reasonNetwork: 'network error',
    reasonHttp: 'HTTP {code}',
    reasonData: 'unreadable answer',
    tokenLabel: 'Access token',
    loginButton: 'Sign in',
    loginFailed: 'Wrong token; please try again.',
    costsHeading: "This month's cost so far",
    costsTotal: 'Total',
    costsNote: '{calls} calls; {unrated} charged calls have no rule in the tariff',
    costsError: "Cannot get this month's costs ({reason}); trying again shortly.",
    colDepartment: 'Department',
    colExtension: 'Extension',
    colCalls: 'Calls',
    colCost: 'Cost (yuan)',
    noType: 'No type',
    tariffProblem: 'tariff.ini line {line} left out: {reason}',
    departmentProblem: 'departments.ini line {line} left out: {reason}',
    rateNumber: 'Called number',
    rateSeconds: 'Length (s)',
    rateButton: 'Cost of a call',
    rateDigitsOnly: 'The number has 1 to 32 digits, the length is whole seconds.',
    rateError: 'Could not work it out ({reason}).',
    rateType: 'Call type',
    rateRule: 'Rule',
    rateCost: 'Cost',
    rateNoRule: 'no rule (not rated)',
    rateNotCharged: 'calls of this kind cost nothing',
    rateFree: 'free',
    rateBand: '{rule} (band: {band})',
    rateCostText: '{cost} yuan ({units} units)',
  },
};

const HTML_LANG = {zh: 'zh-CN', en: 'en'};
const LANGUAGE_KEY = 'pelmora.language';
const CALL_TYPES = ['internal', 'local', 'domestic', 'international', 'special'];
const POLL_MS = 2000;
// The server works the month's costs out at most once a minute.
const COSTS_POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 10000;
// A gateway that files nothing for longer than this is shown as silent.
const SILENT_SECONDS = 3600;
// A table cell lists this many gap ranges and counts the rest, so that a gateway with a
// broken counter cannot push the table off the screen.
const GAPS_SHOWN = 8;

let language = 'zh';
let lastStatus = null;
let statusProblem = null;
// note: a text key shown beside the search form (searching, digits only); sequence: the
// latest request, so that a slow answer to an earlier one is dropped.
const search = {number: '', date: '', page: 1, answer: null, problem: null, note: null,
  sequence: 0};
let lastCosts = null;
let costsProblem = null;
const rate = {answer: null, problem: null, note: null, sequence: 0};

// --- texts

function text(key, values) {
  const own = TEXTS[language][key];
  const template = own !== undefined ? own : TEXTS.zh[key] !== undefined ? TEXTS.zh[key] : key;
  return template.replace(/\{(\w+)\}/g, (whole, name) =>
    values && name in values ? String(values[name]) : whole);
}

function storedLanguage() {
  try {
    const stored = window.localStorage.getItem(LANGUAGE_KEY);
    return stored in TEXTS ? stored : 'zh';
  } catch (e) {
    return 'zh';  // storage may be switched off; the page then starts in Chinese
  }
}

function storeLanguage(value) {
  try {
    window.localStorage.setItem(LANGUAGE_KEY, value);
  } catch (e) {
    // Without storage the choice lasts until the page is reloaded.
  }
}

function applyTexts() {
  document.documentElement.lang = HTML_LANG[language];
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = text(element.dataset.text);
  }
  const number = document.getElementById('search-number');
  if (number) number.placeholder = text('searchNumber');
  const button = document.getElementById('language');
  if (button) {
    button.textContent = text('language');
    button.lang = language === 'zh' ? 'en' : 'zh-CN';
  }
}

function switchLanguage() {
  language = language === 'zh' ? 'en' : 'zh';
  storeLanguage(language);
  applyTexts();
  if (document.body.dataset.page === 'monitor') {
    renderAll();
    renderCalls();
    renderCosts();
    renderRate();
  }
}

// --- small helpers

function byId(id) {
  return document.getElementById(id);
}

// Element.replaceChildren is newer than the browsers this page is written for.
function replaceContent(parent, children) {
  while (parent.firstChild) parent.removeChild(parent.firstChild);
  for (const child of children) parent.appendChild(child);
}

function make(tag, content, className) {
  const element = document.createElement(tag);
  if (content !== undefined && content !== null) element.textContent = String(content);
  if (className) element.className = className;
  return element;
}

function asCount(value) {
  return Number.isFinite(value) ? value : 0;
}

const numberFormat = new Intl.NumberFormat('en-US');

function showCount(value) {
  return Number.isFinite(value) ? numberFormat.format(value) : '–';
}

function asText(value) {
  return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
}

// "2026-12-15 12:00:00" -> seconds, read as if UTC: only differences between two such
// times of the server are taken, so the zone cancels out.
function secondsOf(time) {
  const parts = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(asText(time));
  if (!parts) return null;
  const [year, month, day, hour, minute, second] = parts.slice(1).map(Number);
  return Date.UTC(year, month - 1, day, hour, minute, second) / 1000;
}

// "20261215083000" (as filed) -> "2026-12-15 08:30:00"; anything else is shown as it came.
function callTime(value) {
  const raw = asText(value);
  const parts = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(raw);
  if (!parts) return raw;
  return `${parts[1]}-${parts[2]}-${parts[3]} ${parts[4]}:${parts[5]}:${parts[6]}`;
}

function reasonOf(problem) {
  if (problem.code) return text('reasonHttp', {code: problem.code});
  return text(problem.kind === 'data' ? 'reasonData' : 'reasonNetwork');
}

// Fetches JSON; resolves to {data} or {problem}, never rejects, so that a failed request
// shows on the page instead of ending as an uncaught error.
async function getJson(url) {
  let response;
  try {
    const options = {credentials: 'same-origin', headers: {Accept: 'application/json'}};
    if (window.AbortSignal && AbortSignal.timeout) {
      options.signal = AbortSignal.timeout(REQUEST_TIMEOUT_MS);
    }
    response = await fetch(url, options);
  } catch (e) {
    return {problem: {kind: 'network'}};
  }
  if (response.status === 401) {
    // The session has ended (after 12 hours, or the server restarted): sign in again.
    window.location.assign('/login');
    return {problem: {kind: 'http', code: 401}};
  }
  if (!response.ok) return {problem: {kind: 'http', code: response.status}};
  try {
    const data = await response.json();
    if (data === null || typeof data !== 'object') return {problem: {kind: 'data'}};
    return {data};
  } catch (e) {
    return {problem: {kind: 'data'}};
  }
}

// --- status: counters, chart, gateways

async function pollStatus() {
  const answer = await getJson('/api/status');
  if (answer.data) {
    lastStatus = answer.data;
    statusProblem = null;
  } else {
    statusProblem = answer.problem;
  }
  renderAll();
  window.setTimeout(pollStatus, POLL_MS);
}

function renderAll() {
  renderStatusProblem();
  if (lastStatus) {
    renderFacts(lastStatus);
    renderAlerts(Array.isArray(lastStatus.alerts) ? lastStatus.alerts : []);
    renderTotals(lastStatus.totals || {});
    renderChart(lastStatus.types || {});
    renderDevices(Array.isArray(lastStatus.devices) ? lastStatus.devices : [], lastStatus.now);
    renderDevicesBeyond(lastStatus.devices_beyond);
  }
}

function renderStatusProblem() {
  const box = byId('status-error');
  box.hidden = statusProblem === null;
  box.textContent = statusProblem ? text('statusError', {reason: reasonOf(statusProblem)}) : '';
  document.body.classList.toggle('stale-data', statusProblem !== null);
}

function renderFacts(status) {
  byId('version').textContent = asText(status.version) || '–';
  const channel = status.channel === 'encrypted' ? 'channelEncrypted' : 'channelPlain';
  byId('channel').textContent = status.channel ? text(channel) : '–';
  byId('started').textContent = asText(status.started) || '–';
  byId('now').textContent = asText(status.now) || '–';
  byId('date').textContent = asText(status.date);
}

function renderTotals(totals) {
  for (const name of ['records', 'datagrams', 'acks_sent', 'acks_withheld', 'duplicates',
    'unknown', 'records_plain', 'records_encrypted']) {
    byId('count-' + name).textContent = showCount(totals[name]);
  }
  const failed = totals.failed_writes && typeof totals.failed_writes === 'object'
    ? totals.failed_writes : {};
  const parts = {};
  let sum = 0;
  for (const name of ['day_txt', 'day_csv', 'day_old', 'workbook', 'event_log']) {
    parts[name] = asCount(failed[name]);
    sum += parts[name];
  }
  byId('count-failed_writes').textContent = showCount(sum);
  const box = byId('failed-writes');
  box.classList.toggle('alarm', sum > 0);
  box.title = text('failedWritesTip', parts);
}

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attributes, content) {
  const element = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  if (content !== undefined) element.textContent = String(content);
  return element;
}

// Horizontal bars, one per call type, scaled to the largest.
function renderChart(types) {
  const chart = byId('type-chart');
  const labelWidth = 190;
  const barSpace = 300;
  const rowHeight = 38;
  const counts = CALL_TYPES.map(type => asCount(types[type]));
  const largest = Math.max(1, ...counts);
  replaceContent(chart, []);
  chart.setAttribute('aria-label', text('chartHeading'));
  CALL_TYPES.forEach((type, row) => {
    const y = 8 + row * rowHeight;
    const width = Math.round(barSpace * counts[row] / largest);
    const group = svg('g', {'class': 'bar bar-' + type, 'data-type': type});
    group.append(svg('title', {}, `${text(type)}: ${counts[row]}`));
    group.append(svg('text', {'class': 'label', x: labelWidth - 10, y: y + 21,
      'text-anchor': 'end'}, text(type)));
    group.append(svg('rect', {'class': 'track', x: labelWidth, y: y + 4,
      width: barSpace, height: rowHeight - 12, rx: 3}));
    group.append(svg('rect', {'class': 'fill', x: labelWidth, y: y + 4,
      width: Math.max(width, counts[row] > 0 ? 2 : 0), height: rowHeight - 12, rx: 3}));
    group.append(svg('text', {'class': 'value', x: labelWidth + barSpace + 10, y: y + 21},
      showCount(counts[row])));
    chart.append(group);
  });
}

function gapsText(gaps) {
  if (!Array.isArray(gaps) || gaps.length === 0) return '';
  const shown = gaps.slice(0, GAPS_SHOWN).map(range => {
    if (!Array.isArray(range) || range.length !== 2) return '?';
    const [low, high] = range.map(asText);
    return low === high ? low : `${low}–${high}`;
  });
  const rest = gaps.length - shown.length;
  return shown.join(', ') + (rest > 0 ? ', ' + text('moreGaps', {count: rest}) : '');
}

function deviceState(device, now) {
  const last = secondsOf(device.last_seen);
  const current = secondsOf(now);
  if (last === null || current === null) return 'unknown';
  return current - last > SILENT_SECONDS ? 'silent' : 'ok';
}

// The rows as last drawn: they are drawn again only when something in them changed, so
// that a selection (a MAC or an ID being copied) survives the status updates.
let drawnDevices = '';

function renderDevices(devices, now) {
  const states = devices.map(device => deviceState(device, now));
  const drawing = JSON.stringify([language, devices, states]);
  if (drawing === drawnDevices) return;
  drawnDevices = drawing;
  const rows = devices.map((device, index) => {
    const state = states[index];
    const row = make('tr');
    row.dataset.mac = asText(device.mac);
    if (state === 'silent') row.classList.add('silent');
    row.append(make('td', device.mac, 'mac'), make('td', device.first_seen),
      make('td', device.last_seen), make('td', showCount(device.records), 'number'),
      make('td', device.last_id, 'number'), make('td', gapsText(device.gaps), 'gaps'),
      make('td', showCount(device.missing), 'number missing'));
    const stateKey = {ok: 'stateOk', silent: 'stateSilent', unknown: 'stateUnknown'}[state];
    row.append(make('td', text(stateKey), 'state state-' + state));
    if (asCount(device.missing) > 0) row.classList.add('has-gaps');
    return row;
  });
  replaceContent(byId('devices').tBodies[0], rows);
  byId('no-devices').hidden = devices.length > 0;
}

// The devices that the server's table had no room for (made-up MAC values, say).
function renderDevicesBeyond(beyond) {
  const box = byId('devices-beyond');
  const count = beyond && typeof beyond === 'object' ? asCount(beyond.devices) : 0;
  box.hidden = count === 0;
  box.textContent = count === 0 ? '' : text('devicesBeyond', {listed: showCount(beyond.listed_at_most),
    devices: showCount(beyond.devices), records: showCount(beyond.records)});
}

// The alerts that hold now, as the server's alerter reports them; the panel shows only
// while there are some.
function renderAlerts(alerts) {
  const items = alerts.map(alert => {
    const item = make('li', null, 'alert');
    item.dataset.condition = asText(alert.condition);
    if (alert.mac) item.dataset.mac = asText(alert.mac);
    item.append(make('span', text('alertSince', {since: asText(alert.since)}), 'since'), ' ',
      make('span', alert.text, 'text'));
    return item;
  });
  replaceContent(byId('alerts'), items);
  byId('alerts-panel').hidden = alerts.length === 0;
}

// --- search

async function runSearch(page) {
  const parameters = new URLSearchParams();
  if (search.date) parameters.set('date', search.date);
  if (search.number) parameters.set('number', search.number);
  parameters.set('page', String(page));
  const sequence = ++search.sequence;
  search.note = 'searching';
  renderCalls();
  const answer = await getJson('/api/calls?' + parameters.toString());
  if (sequence !== search.sequence) return;
  search.page = page;
  search.answer = answer.data || null;
  search.problem = answer.problem || null;
  search.note = null;
  renderCalls();
}

function onSearch(event) {
  event.preventDefault();
  const number = byId('search-number').value.trim();
  // Only digits go out: the server refuses anything else, and a refused request would only
  // show as an error.
  if (!/^\d*$/.test(number)) {
    ++search.sequence;
    search.answer = null;
    search.problem = null;
    search.note = 'searchDigitsOnly';
    renderCalls();
    return;
  }
  search.number = number;
  search.date = byId('search-date').value;
  runSearch(1);
}

function callRow(call) {
  const row = make('tr');
  const type = CALL_TYPES.includes(call.call_type) ? text(call.call_type) : asText(call.call_type_text);
  row.append(make('td', call.device, 'mac'), make('td', callTime(call.start)),
    make('td', callTime(call.end)), make('td', call.cpn, 'cpn'), make('td', call.cdpn, 'cdpn'),
    make('td', type), make('td', call.direction), make('td', call.duration, 'number'),
    make('td', call.route), make('td', call.trunk), make('td', call.rid, 'rid'));
  return row;
}

function renderCalls() {
  const table = byId('calls');
  const pager = byId('pager');
  const message = byId('search-message');
  if (!table) return;
  const answer = search.answer;
  const calls = answer && Array.isArray(answer.calls) ? answer.calls : [];
  replaceContent(table.tBodies[0], calls.map(callRow));
  table.hidden = calls.length === 0;
  let note = '';
  if (search.note) {
    note = text(search.note);
  } else if (search.problem) {
    note = text('searchError', {reason: reasonOf(search.problem)});
  } else if (answer && calls.length === 0) {
    note = text('noCalls');
  }
  message.textContent = note;
  message.classList.toggle('error-text',
    search.note === 'searchDigitsOnly' || (!search.note && search.problem !== null));
  const total = answer ? asCount(answer.total) : 0;
  const perPage = answer ? Math.max(1, asCount(answer.per_page)) : 1;
  const pages = Math.max(1, Math.ceil(total / perPage));
  const page = answer ? asCount(answer.page) || search.page : 1;
  pager.hidden = !answer || calls.length === 0;
  byId('page-text').textContent = text('pageText', {page, pages, total: showCount(total)});
  byId('page-previous').disabled = page <= 1;
  byId('page-next').disabled = page >= pages;
}

// --- costs: this month so far, and the cost of one call

async function pollCosts() {
  const answer = await getJson('/api/costs');
  if (answer.data) {
    lastCosts = answer.data;
    costsProblem = null;
  } else {
    costsProblem = answer.problem;
  }
  renderCosts();
  window.setTimeout(pollCosts, COSTS_POLL_MS);
}

function typeText(name, word) {
  if (CALL_TYPES.includes(name)) return text(name);
  return asText(word) || text('noType');
}

function costRows(list, cells) {
  return (Array.isArray(list) ? list : []).map((item) => {
    const row = make('tr');
    row.append(...cells(item || {}));
    return row;
  });
}

function renderCosts() {
  const error = byId('costs-error');
  if (!error) return;
  error.hidden = !costsProblem;
  error.textContent = costsProblem ? text('costsError', {reason: reasonOf(costsProblem)}) : '';
  const costs = lastCosts;
  if (!costs) return;
  byId('costs-month').textContent = asText(costs.month);
  byId('costs-total').textContent = asText(costs.total) || '–';
  byId('costs-note').textContent = text('costsNote',
    {calls: showCount(costs.calls), unrated: showCount(costs.unrated_calls)});
  replaceContent(byId('costs-departments').tBodies[0], costRows(costs.by_department, (d) => [
    make('td', asText(d.department)), make('td', showCount(d.calls), 'number'),
    make('td', asText(d.cost), 'number')]));
  replaceContent(byId('costs-types').tBodies[0], costRows(costs.by_call_type, (t) => [
    make('td', typeText(t.call_type, t.word)), make('td', showCount(t.calls), 'number'),
    make('td', asText(t.cost), 'number')]));
  replaceContent(byId('costs-extensions').tBodies[0], costRows(costs.top_extensions, (e) => [
    make('td', asText(e.extension), 'cpn'), make('td', asText(e.department)),
    make('td', showCount(e.calls), 'number'), make('td', asText(e.cost), 'number')]));
  const problems = [];
  for (const [key, list] of [['tariffProblem', costs.tariff_problems],
    ['departmentProblem', costs.department_problems]]) {
    for (const problem of Array.isArray(list) ? list : []) {
      problems.push(make('li', text(key, {line: asCount(problem.line), reason: asText(problem.reason)})));
    }
  }
  const box = byId('costs-problems');
  replaceContent(box, problems);
  box.hidden = problems.length === 0;
}

async function onRate(event) {
  event.preventDefault();
  const number = byId('rate-number').value.trim();
  const seconds = byId('rate-seconds').value.trim();
  const sequence = ++rate.sequence;
  // The server refuses anything else; a refused request would only show as an error.
  if (!/^\d{1,32}$/.test(number) || !/^\d{1,9}$/.test(seconds)) {
    rate.answer = null;
    rate.problem = null;
    rate.note = 'rateDigitsOnly';
    renderRate();
    return;
  }
  const parameters = new URLSearchParams({number, seconds});
  const answer = await getJson('/api/rate?' + parameters.toString());
  if (sequence !== rate.sequence) return;
  rate.answer = answer.data || null;
  rate.problem = answer.problem || null;
  rate.note = null;
  renderRate();
}

function ruleText(answer) {
  if (!answer.charged) return text('rateNotCharged');
  if (!answer.rule) return answer.free ? text('rateFree') : text('rateNoRule');
  if (answer.band) return text('rateBand', {rule: asText(answer.rule), band: asText(answer.band)});
  return asText(answer.rule);
}

function renderRate() {
  const message = byId('rate-message');
  const box = byId('rate-answer');
  let note = '';
  if (rate.note) note = text(rate.note);
  else if (rate.problem) note = text('rateError', {reason: reasonOf(rate.problem)});
  message.textContent = note;
  message.classList.toggle('error-text', note !== '');
  const answer = rate.answer;
  box.hidden = !answer || note !== '';
  if (!answer) return;
  byId('rate-type').textContent = typeText(answer.call_type, answer.word);
  byId('rate-rule').textContent = ruleText(answer);
  byId('rate-cost').textContent = text('rateCostText',
    {cost: asText(answer.cost), units: showCount(answer.units)});
}

// --- start

function startMonitor() {
  byId('search-form').addEventListener('submit', onSearch);
  byId('page-previous').addEventListener('click', () => runSearch(Math.max(1, search.page - 1)));
  byId('page-next').addEventListener('click', () => runSearch(search.page + 1));
  byId('rate-form').addEventListener('submit', onRate);
  renderChart({});
  pollStatus();
  pollCosts();
}

function startLogin() {
  const failed = new URLSearchParams(window.location.search).get('failed') === '1';
  byId('login-failed').hidden = !failed;
}

function start() {
  language = storedLanguage();
  applyTexts();
  const button = byId('language');
  if (button) button.addEventListener('click', switchLanguage);
  if (document.body.dataset.page === 'monitor') startMonitor();
  if (document.body.dataset.page === 'login') startLogin();
}

start();
