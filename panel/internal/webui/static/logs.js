// The log viewer: service and project logs, each line parsed by its source's
// format into {time, level, logger, message, details}, with level filters, a
// highlighted search, Clear and Follow.
'use strict';

const LOG_LEVELS = ['error', 'warning', 'info', 'debug'];
const LOG_SEPARATOR = /^--- Tamberlode: started (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ---$/;
const MONTHS = { jan: 0, feb: 1, mar: 2, apr: 3, may: 4, jun: 5, jul: 6, aug: 7, sep: 8, oct: 9, nov: 10, dec: 11 };

function normalLevel(text) {
  const word = String(text || '').toLowerCase();
  if (/^(error|err|fatal|panic|dpanic|critical|crit|emergency|emerg|alert|parse error|fatal error|recoverable fatal error)$/.test(word)) return 'error';
  if (/^(warn|warning|notice|deprecated|strict standards)$/.test(word)) return 'warning';
  if (/^(debug|trace)$/.test(word)) return 'debug';
  return 'info';
}

// Levels guessed from words, for text no format reads.
function guessLevel(text) {
  const lower = String(text).toLowerCase();
  if (/\b(error|fatal|critical|emergency|alert|panic)\b/.test(lower)) return 'error';
  if (/\b(warn|warning|notice|deprecated)\b/.test(lower)) return 'warning';
  return 'info';
}

function jsonTime(ts) {
  if (typeof ts === 'number') return { time: new Date(ts * 1000), ms: true };
  if (typeof ts === 'string' && ts) {
    const parsed = Date.parse(ts);
    if (!Number.isNaN(parsed)) return { time: new Date(parsed), ms: /\.\d/.test(ts) };
  }
  return { time: null, ms: false };
}

function detailPairs(object, skip) {
  const details = [];
  for (const [key, value] of Object.entries(object)) {
    if (skip.includes(key)) continue;
    details.push(`${key}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
  }
  return details;
}

function parseJSONLine(line) {
  if (!line.startsWith('{')) return null;
  let object;
  try {
    object = JSON.parse(line);
  } catch (_) {
    return null;
  }
  if (!object || typeof object !== 'object' || Array.isArray(object)) return null;
  return object;
}

function humanBytes(bytes) {
  const value = Number(bytes) || 0;
  if (value < 1024) return `${value} B`;
  if (value < 1048576) return `${(value / 1024).toFixed(1)} KB`;
  return `${(value / 1048576).toFixed(1)} MB`;
}

const LOG_FORMATS = {
  json(line) {
    const object = parseJSONLine(line);
    if (!object) return null;
    const { time, ms } = jsonTime(object.ts);
    return { time, ms, level: normalLevel(object.level), logger: String(object.logger || ''), message: String(object.msg ?? object.message ?? ''),
      details: detailPairs(object, ['level', 'ts', 'logger', 'msg', 'message']) };
  },
  requests(line) {
    const object = parseJSONLine(line);
    if (!object || !object.request) return LOG_FORMATS.json(line);
    const request = object.request || {};
    const status = Number(object.status) || 0;
    const { time, ms } = jsonTime(object.ts);
    const parts = [`${status}`];
    if (typeof object.duration === 'number') parts.push(`${Math.round(object.duration * 1000)} ms`);
    if (object.size !== undefined) parts.push(humanBytes(object.size));
    const client = String(request.client_ip || request.remote_ip || '');
    if (client && !/^(127\.|::1$|localhost$)/.test(client)) parts.push(client);
    return { time, ms, level: status >= 500 ? 'error' : status >= 400 ? 'warning' : 'info', logger: String(request.host || ''),
      message: `${request.method || ''} ${request.uri || ''} → ${parts.join(' · ')}`.trim(),
      details: detailPairs(object, ['level', 'ts', 'logger', 'msg', 'request', 'status', 'duration', 'size']) };
  },
  mariadb(line) {
    const match = /^(\d{4})-(\d{2})-(\d{2}) +(\d{1,2}):(\d{2}):(\d{2}) +(\d+) +\[(Note|System|Warning|ERROR)\] +(.*)$/.exec(line);
    if (!match) return null;
    const [, y, mo, d, h, mi, s, , level, rest] = match;
    const named = /^([A-Za-z][\w.-]*): (.*)$/.exec(rest);
    return { time: new Date(+y, +mo - 1, +d, +h, +mi, +s), ms: false, level: level === 'ERROR' ? 'error' : level === 'Warning' ? 'warning' : 'info',
      logger: named ? named[1] : '', message: named ? named[2] : rest, details: [] };
  },
  mailpit(line) {
    const pairs = {};
    const pattern = /([A-Za-z_][\w.-]*)=("(?:[^"\\]|\\.)*"|\S*)/g;
    let match;
    while ((match = pattern.exec(line))) {
      let value = match[2];
      if (value.startsWith('"')) {
        try {
          value = JSON.parse(value);
        } catch (_) {
          value = value.slice(1, -1);
        }
      }
      pairs[match[1]] = value;
    }
    if (!('level' in pairs) || !('msg' in pairs)) return null;
    let time = null;
    const stamp = /^(\d{4})[/-](\d{2})[/-](\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(pairs.time || '');
    if (stamp) time = new Date(+stamp[1], +stamp[2] - 1, +stamp[3], +stamp[4], +stamp[5], +stamp[6]);
    const named = /^\[([^\]]+)\]\s*(.*)$/.exec(pairs.msg);
    return { time, ms: false, level: normalLevel(pairs.level), logger: named ? named[1] : '', message: named ? named[2] : pairs.msg,
      details: detailPairs(pairs, ['time', 'level', 'msg']) };
  },
  redis(line) {
    const match = /^(\d+):([MSCX]) (\d{1,2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) ([#*.-]) (.*)$/.exec(line);
    if (!match) return null;
    const [, , role, d, mon, y, h, mi, s, msPart, symbol, message] = match;
    const month = MONTHS[mon.toLowerCase()];
    return { time: new Date(+y, month === undefined ? 0 : month, +d, +h, +mi, +s, +msPart), ms: true,
      level: symbol === '#' ? 'warning' : symbol === '.' ? 'debug' : 'info', logger: { M: 'master', S: 'replica', C: 'child', X: 'sentinel' }[role] || '',
      message, details: [] };
  },
  php(line) {
    // [15-Jan-2024 10:20:30 UTC] PHP Warning:  text   — also PHP-FPM's own "[…] NOTICE: text"
    const match = /^(?:\[(\d{2})-([A-Za-z]{3})-(\d{4}) (\d{2}):(\d{2}):(\d{2})(?: ([A-Za-z_/+-]+))?\] )?(?:PHP ([A-Za-z ]+?)|(NOTICE|WARNING|ERROR|ALERT|DEBUG)):\s+(.*)$/.exec(line);
    if (!match) return null;
    const [, d, mon, y, h, mi, s, zone, phpLevel, fpmLevel, message] = match;
    if (!phpLevel && !d) return null;
    let time = null;
    if (d) {
      const month = MONTHS[mon.toLowerCase()];
      time = zone === 'UTC' ? new Date(Date.UTC(+y, month || 0, +d, +h, +mi, +s)) : new Date(+y, month || 0, +d, +h, +mi, +s);
    }
    return { time, ms: false, level: normalLevel(phpLevel || fpmLevel), logger: phpLevel ? 'PHP' : 'FPM', message, details: [] };
  },
};

// The format of a source: service names, or project sources "p:<id>".
function logFormatFor(source) {
  if (source === 'caddy' || source === 'mcp') return 'json';
  if (source === 'p:requests') return 'requests';
  if (source === 'mariadb' || source === 'mailpit' || source === 'redis') return source;
  if (source === 'p:php' || source === 'p:debug' || source.startsWith('php-')) return 'php';
  return '';
}

// Parses a whole text into rows. A line that does not parse continues the
// row above; when no line parses, every line is its own row with a guessed
// level.
function parseLog(text, format) {
  const lines = text ? String(text).split('\n') : [];
  const parse = LOG_FORMATS[format];
  const rows = [];
  let parsedAny = false;
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index];
    const separator = LOG_SEPARATOR.exec(line);
    if (separator) {
      const [, y, mo, d, h, mi, s] = separator;
      rows.push({ separator: true, time: new Date(+y, +mo - 1, +d, +h, +mi, +s), ms: false, level: 'info', logger: '', message: line, details: [], index });
      continue;
    }
    const row = parse ? parse(line) : null;
    if (row) {
      parsedAny = true;
      rows.push({ ...row, index });
    } else if (rows.length && !rows[rows.length - 1].separator && parse) {
      rows[rows.length - 1].details.push(line);
      rows[rows.length - 1].last = index;
    } else {
      rows.push({ time: null, ms: false, level: guessLevel(line), logger: '', message: line, details: [], index, plain: true });
    }
  }
  if (parse && !parsedAny) {
    return lines.map((line, index) => (LOG_SEPARATOR.test(line)
      ? { separator: true, time: null, ms: false, level: 'info', logger: '', message: line, details: [], index }
      : { time: null, ms: false, level: guessLevel(line), logger: '', message: line, details: [], index, plain: true }));
  }
  return rows;
}

function formatLogTime(time, ms) {
  if (!time || Number.isNaN(time.getTime())) return '';
  const now = new Date();
  const pad = (n, width = 2) => String(n).padStart(width, '0');
  if (time.toDateString() !== now.toDateString()) return `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())}`;
  const clock = `${pad(time.getHours())}:${pad(time.getMinutes())}:${pad(time.getSeconds())}`;
  return ms ? `${clock}.${pad(time.getMilliseconds(), 3)}` : clock;
}

// Appends text to a node, wrapping each case-insensitive match of needle in
// a mark element; the text stays text.
function appendHighlighted(node, text, needle) {
  const value = String(text);
  if (!needle) {
    node.append(document.createTextNode(value));
    return;
  }
  const lower = value.toLowerCase();
  let from = 0;
  for (;;) {
    const at = lower.indexOf(needle, from);
    if (at < 0) break;
    if (at > from) node.append(document.createTextNode(value.slice(from, at)));
    node.append(el('mark', { text: value.slice(at, at + needle.length) }));
    from = at + needle.length;
  }
  if (from < value.length) node.append(document.createTextNode(value.slice(from)));
}

(() => {
  let source = 'caddy';
  let project = ''; // set while a project's sources are shown
  let projectSources = [];
  let content = '';
  let loadedKey = '';
  const levels = new Set(LOG_LEVELS);
  let query = '';
  const clearedAt = new Map(); // source key → the last line when Clear was pressed
  let follow = true;
  let newWhilePaused = false;
  let reading = false;

  const sourceKey = () => (project ? `${project}\n${source}` : source);

  function serviceRunning(name) {
    if (!lastStatus) return false;
    if (['caddy', 'mariadb', 'mailpit', 'redis'].includes(name)) return Boolean(lastStatus[name]);
    if (name === 'mcp') return Boolean(settings.mcpEnabled);
    if (name.startsWith('php-')) {
      const wanted = name.slice(4);
      return (lastStatus.php || []).some((php) => php.running && (php.version === wanted || php.version.startsWith(`${wanted}.`)));
    }
    return false;
  }

  function renderSources() {
    const list = $('#logs-sources');
    const back = $('#logs-back');
    back.hidden = !project;
    $('#logs-heading').textContent = project ? `Logs of ${project}` : 'Logs';
    let items;
    if (project) {
      items = projectSources.map((item) => el('button', { type: 'button', class: `source${`p:${item.id}` === source ? ' active' : ''}`, dataset: { source: `p:${item.id}` },
        title: item.path || '', onclick: () => choose(`p:${item.id}`) },
      el('span', { class: `dot${item.available ? ' on' : ''}` }), el('span', { text: item.label || item.id })));
    } else {
      const names = (lastStatus && lastStatus.logs) || [];
      items = names.map((name) => el('button', { type: 'button', class: `source${name === source ? ' active' : ''}`, dataset: { source: name }, onclick: () => choose(name) },
        el('span', { class: `dot${serviceRunning(name) ? ' on' : ''}` }), el('span', { text: name })));
    }
    list.replaceChildren(...items);
  }

  function choose(name) {
    source = name;
    content = '';
    loadedKey = '';
    follow = true;
    newWhilePaused = false;
    renderSources();
    render();
    read();
  }

  function emptyText() {
    if (source === 'p:debug') return 'No debug.log yet: WordPress writes it once WP_DEBUG_LOG is enabled in wp-config.php.';
    if (source === 'p:requests' || source === 'p:php') return 'Nothing logged yet. Requests and PHP errors are logged from the next Sync on.';
    return 'Nothing logged yet.';
  }

  function rowElement(row, needle) {
    if (row.separator) {
      return el('div', { class: 'log-separator' }, el('span', { text: row.message.replace(/^---\s*|\s*---$/g, '') }));
    }
    const message = el('span', { class: 'log-message' });
    appendHighlighted(message, row.message, needle);
    const node = el('div', { class: `log-row level-${row.level}` },
      el('span', { class: 'log-time', text: formatLogTime(row.time, row.ms) }),
      el('span', { class: `log-level ${row.level}`, text: row.plain ? '' : row.level }),
      row.logger ? el('span', { class: 'log-logger', text: row.logger }) : null,
      message);
    if (row.details.length) {
      const details = el('div', { class: 'log-details' });
      row.details.forEach((line, index) => {
        if (index) details.append(document.createTextNode('\n'));
        appendHighlighted(details, line, needle);
      });
      node.append(details);
    }
    return node;
  }

  function passes(row, needle) {
    if (!levels.has(row.level)) return false;
    if (!needle) return true;
    if (row.message.toLowerCase().includes(needle) || row.logger.toLowerCase().includes(needle)) return true;
    return row.details.some((line) => line.toLowerCase().includes(needle));
  }

  function render() {
    if (currentPage !== 'logs') return;
    const view = $('#logs-view');
    const needle = query.trim().toLowerCase();
    let rows = parseLog(content, logFormatFor(source));
    // Clear: hide every line up to the last one when it was pressed.
    const mark = clearedAt.get(sourceKey());
    if (mark !== undefined) {
      const lines = content.split('\n');
      const at = lines.lastIndexOf(mark);
      if (at >= 0) rows = rows.filter((row) => (row.last ?? row.index) > at);
    }
    const shown = [];
    let pendingSeparator = null;
    let lastSeparator = null;
    for (const row of rows) {
      if (row.separator) {
        pendingSeparator = row;
        lastSeparator = row;
        continue;
      }
      if (!passes(row, needle)) continue;
      if (pendingSeparator) {
        shown.push(pendingSeparator);
        pendingSeparator = null;
      }
      shown.push(row);
    }
    if (pendingSeparator && pendingSeparator === lastSeparator) shown.push(pendingSeparator);
    const nodes = shown.map((row) => rowElement(row, needle));
    if (!nodes.length) nodes.push(el('p', { class: 'muted log-empty', text: content ? 'No line matches these filters.' : emptyText() }));
    view.replaceChildren(...nodes);
    if (follow) view.scrollTop = view.scrollHeight;
    renderFollow();
  }

  function renderFollow() {
    const button = $('#logs-follow');
    button.classList.toggle('on', follow);
    button.textContent = follow ? 'Following' : newWhilePaused ? 'Paused · new output' : 'Follow';
  }

  async function read() {
    if (currentPage !== 'logs' || reading) return;
    reading = true;
    const key = sourceKey();
    try {
      const url = project
        ? `/api/project-logs?name=${encodeURIComponent(project)}&source=${encodeURIComponent(source.slice(2))}&lines=1000`
        : `/api/logs?name=${encodeURIComponent(source)}&lines=1000`;
      const answer = await getJSON(url);
      if (key !== sourceKey()) return;
      if (answer.error) {
        if (loadedKey !== key) {
          content = '';
          $('#logs-view').replaceChildren(el('p', { class: 'muted log-empty', text: `Couldn't read the log: ${answer.error}` }));
        }
        return;
      }
      if (project && Array.isArray(answer.sources)) {
        projectSources = answer.sources;
        renderSources();
      }
      const next = answer.content || '';
      if (next !== content || loadedKey !== key) {
        if (!follow && loadedKey === key && next !== content) newWhilePaused = true;
        content = next;
        loadedKey = key;
        render();
      }
    } catch (_) {
      // keep what is shown
    } finally {
      reading = false;
    }
  }

  async function openProject(name) {
    project = name;
    projectSources = [];
    source = 'p:php';
    content = '';
    loadedKey = '';
    renderSources();
    render();
    try {
      const answer = await getJSON(`/api/project-logs?name=${encodeURIComponent(name)}`);
      if (project !== name) return;
      if (answer.error) throw new Error(answer.error);
      projectSources = answer.sources || [];
      renderSources();
    } catch (error) {
      showToast(`Couldn't list the logs of ${name}: ${errorText(error)}`, { error: true });
    }
    read();
  }

  function renderLevels() {
    for (const button of $$('#logs-levels [data-level]')) button.classList.toggle('on', levels.has(button.dataset.level));
  }

  registerPage('logs', {
    enter(params) {
      if (params.project) {
        openProject(params.project);
        return;
      }
      if (params.source) {
        project = '';
        choose(params.source);
        return;
      }
      renderSources();
      render();
      read();
    },
  });
  on('status', () => {
    if (currentPage === 'logs') renderSources();
  });
  // The chosen source is read again on every poll, changed status or not.
  on('poll', () => {
    if (currentPage === 'logs') read();
  });

  document.addEventListener('DOMContentLoaded', () => {
    $('#logs-back').addEventListener('click', () => {
      project = '';
      choose((lastStatus && lastStatus.logs && lastStatus.logs[0]) || 'caddy');
    });
    $('#logs-search').addEventListener('input', (event) => {
      query = event.target.value;
      render();
    });
    for (const button of $$('#logs-levels [data-level]')) {
      button.addEventListener('click', () => {
        const level = button.dataset.level;
        if (levels.has(level)) levels.delete(level);
        else levels.add(level);
        renderLevels();
        render();
      });
    }
    $('#logs-clear').addEventListener('click', () => {
      const lines = content.split('\n');
      clearedAt.set(sourceKey(), lines[lines.length - 1]);
      render();
    });
    $('#logs-follow').addEventListener('click', () => {
      follow = true;
      newWhilePaused = false;
      const view = $('#logs-view');
      view.scrollTop = view.scrollHeight;
      renderFollow();
    });
    const view = $('#logs-view');
    view.addEventListener('scroll', () => {
      const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
      if (atEnd && !follow) {
        follow = true;
        newWhilePaused = false;
        renderFollow();
      } else if (!atEnd && follow) {
        follow = false;
        renderFollow();
      }
    });
    renderLevels();
  });
})();
