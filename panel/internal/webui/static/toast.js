// Toasts above the dock and the page's one modal, the confirmation dialog.
'use strict';

const TOAST_LIMIT = 3;
const TOAST_DETAIL_LINES = 8;
const toasts = []; // oldest first: {node, settled, timer, remaining}
// In a short window a toast's detail waits behind its Details toggle (an
// error's excepted), so the stack stays a few lines high above the dock and
// the page behind it stays usable.
const shortWindow = window.matchMedia('(max-height: 700px)');

function toastHost() {
  return $('#toasts');
}

function removeToast(entry) {
  const index = toasts.indexOf(entry);
  if (index < 0) return;
  toasts.splice(index, 1);
  clearTimeout(entry.timer);
  entry.node.classList.add('leaving');
  setTimeout(() => entry.node.remove(), 160);
}

function armToast(entry, ms) {
  clearTimeout(entry.timer);
  entry.timer = setTimeout(() => {
    if (!entry.hovered) removeToast(entry);
  }, ms);
}

function evictToasts() {
  while (toasts.length > TOAST_LIMIT) {
    const oldest = toasts.find((entry) => entry.settled);
    if (!oldest) break;
    removeToast(oldest);
  }
}

// Every line once the user opened the detail (all), else the first few.
function fillDetail(container, lines, expanded, all = false) {
  container.replaceChildren();
  const list = (lines || []).filter((line) => line !== undefined && line !== null && String(line) !== '');
  const shown = all ? list.length : TOAST_DETAIL_LINES;
  for (const line of list.slice(0, shown)) container.append(el('div', { class: 'toast-line', text: String(line) }));
  if (list.length > shown) {
    const rest = list.length - shown;
    container.append(el('div', { class: 'toast-line muted', text: `… and ${rest} more ${plural(rest, 'line')}` }));
  }
  container.hidden = list.length === 0 || expanded === false;
  return list.length;
}

// Folds the detail of a toast away in a short window and back out when the
// window grows, leaving a toggle the user or the caller set alone. Gives
// whether the toast's state changed.
function fitToWindow(entry) {
  if (shortWindow.matches && !entry.error && entry.collapsed === undefined) {
    entry.collapsed = true;
    entry.autoCollapsed = true;
    return true;
  }
  if ((!shortWindow.matches || entry.error) && entry.autoCollapsed) {
    entry.collapsed = undefined;
    entry.autoCollapsed = false;
    return true;
  }
  return false;
}

shortWindow.addEventListener('change', () => {
  for (const entry of toasts) {
    if (!fitToWindow(entry)) continue;
    const count = entry.detail.childElementCount;
    entry.detail.hidden = count === 0 || entry.collapsed === true;
    entry.toggle.hidden = !(entry.collapsed !== undefined && count > 0);
    entry.node.classList.toggle('foldable', !entry.toggle.hidden);
  }
});

function dwellFor(opts, hasDetail) {
  if (opts.error) return 7000;
  return hasDetail ? 5000 : 2200;
}

// The title line, the icon, the detail and the button of a toast's node.
function paintToast(entry, message, opts) {
  let title = String(message === undefined || message === null ? '' : message);
  let detail = Array.isArray(opts.detail) ? opts.detail.map(String) : opts.detail ? String(opts.detail).split('\n') : [];
  if (title.includes('\n')) {
    const [first, ...rest] = title.split('\n');
    title = first;
    detail = [...rest, ...detail];
  }
  const node = entry.node;
  entry.error = Boolean(opts.error);
  fitToWindow(entry);
  node.classList.toggle('error', entry.error);
  entry.iconHolder.replaceChildren(iconElement(opts.spinner ? 'loader-circle' : opts.icon || (opts.error ? 'circle-x' : 'check'), 16, opts.spinner ? 'spin' : ''));
  entry.title.textContent = title;
  entry.lines = detail;
  const count = fillDetail(entry.detail, detail, entry.collapsed ? false : undefined, entry.opened);
  entry.toggle.hidden = !(entry.collapsed !== undefined && count > 0);
  node.classList.toggle('foldable', !entry.toggle.hidden);
  entry.actions.replaceChildren();
  if (opts.action && opts.action.label) {
    entry.actions.append(
      el('button', {
        type: 'button',
        class: 'btn small',
        text: opts.action.label,
        onclick: (event) => {
          event.stopPropagation();
          removeToast(entry);
          opts.action.run();
        },
      }),
    );
  }
  return count;
}

// opts.folded starts the detail folded behind the Details toggle, so the
// toast is one line high in any window.
function makeToast(message, opts, progress) {
  const entry = { settled: !progress, hovered: false, collapsed: opts.folded ? true : undefined };
  entry.iconHolder = el('span', { class: 'toast-icon' });
  entry.title = el('div', { class: 'toast-title' });
  entry.detail = el('div', { class: 'toast-detail' });
  entry.toggle = el('button', { type: 'button', class: 'toast-toggle', text: 'Details', hidden: true });
  entry.actions = el('div', { class: 'toast-actions' });
  entry.node = el('div', { class: 'toast', role: opts.error ? 'alert' : 'status' },
    entry.iconHolder, el('div', { class: 'toast-body' }, entry.title, entry.detail, entry.toggle), entry.actions);
  // Opened by the user, the detail shows every line and the toggle, still
  // beside the title, closes it again.
  entry.toggle.addEventListener('click', (event) => {
    event.stopPropagation();
    entry.collapsed = !entry.collapsed;
    entry.opened = !entry.collapsed;
    fillDetail(entry.detail, entry.lines, entry.collapsed ? false : undefined, entry.opened);
    entry.toggle.textContent = entry.opened ? 'Hide details' : 'Details';
    entry.toggle.setAttribute('aria-expanded', String(entry.opened));
  });
  entry.node.addEventListener('click', () => {
    if (entry.settled) removeToast(entry);
  });
  entry.node.addEventListener('mouseenter', () => {
    entry.hovered = true;
    clearTimeout(entry.timer);
  });
  entry.node.addEventListener('mouseleave', () => {
    entry.hovered = false;
    if (entry.settled) armToast(entry, 1500);
  });
  const count = paintToast(entry, message, opts);
  toastHost().append(entry.node);
  toasts.push(entry);
  if (entry.settled) armToast(entry, dwellFor(opts, count > 0));
  evictToasts();
  return entry;
}

function showToast(message, opts = {}) {
  makeToast(message, opts, false);
}

// A spinning toast that stays until it is settled with done or fail.
function showProgress(message, opts = {}) {
  const entry = makeToast(message, { ...opts, spinner: true }, true);
  entry.node.classList.add('progress');
  let ended = false;
  const settle = (title, settleOpts, failed) => {
    if (ended) return;
    ended = true;
    entry.settled = true;
    entry.node.classList.remove('progress');
    if (failed) {
      entry.collapsed = undefined; // a failure's detail shows expanded
      entry.autoCollapsed = false;
    }
    const count = paintToast(entry, title, { ...settleOpts, error: failed || settleOpts.error });
    armToast(entry, dwellFor({ error: failed || settleOpts.error }, count > 0));
    evictToasts();
  };
  return {
    update(title, detail) {
      if (ended) return;
      paintToast(entry, title, { ...opts, spinner: true, detail });
    },
    done(title, doneOpts = {}) {
      settle(title, doneOpts, false);
    },
    fail(title, failOpts = {}) {
      settle(title, failOpts, true);
    },
    collapsible() {
      entry.collapsed = true;
      entry.autoCollapsed = false;
      entry.detail.hidden = true;
      entry.toggle.hidden = entry.detail.childElementCount === 0;
      entry.node.classList.toggle('foldable', !entry.toggle.hidden);
    },
  };
}

// ---- the confirmation dialog ----

let dialogOpen = false;

function anyDialogOpen() {
  return dialogOpen || (typeof paletteOpen === 'function' && paletteOpen());
}

function confirmDialog({ title, message, confirmLabel = 'OK', danger = false, icon: iconName } = {}) {
  return new Promise((resolve) => {
    const backdrop = $('#dialog');
    const box = $('.dialog-box', backdrop);
    const previousFocus = document.activeElement;
    const glyph = iconName || (danger ? 'trash-2' : '');
    $('.dialog-icon', box).replaceChildren(glyph ? iconElement(glyph, 20) : '');
    $('.dialog-icon', box).hidden = !glyph;
    $('.dialog-title', box).textContent = title || '';
    $('.dialog-message', box).textContent = message || '';
    const confirm = $('.dialog-confirm', box);
    const cancel = $('.dialog-cancel', box);
    confirm.textContent = confirmLabel;
    confirm.classList.toggle('danger', Boolean(danger));
    backdrop.hidden = false;
    dialogOpen = true;
    cancel.focus();
    const finish = (answer) => {
      backdrop.hidden = true;
      dialogOpen = false;
      confirm.removeEventListener('click', onConfirm);
      cancel.removeEventListener('click', onCancel);
      backdrop.removeEventListener('mousedown', onOutside);
      document.removeEventListener('keydown', onKey, true);
      if (previousFocus && previousFocus.focus) previousFocus.focus();
      resolve(answer);
    };
    const onConfirm = () => finish(true);
    const onCancel = () => finish(false);
    const onOutside = (event) => {
      if (event.target === backdrop) finish(false);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(false);
      } else if (event.key === 'Tab') {
        // keep the focus inside the dialog
        event.preventDefault();
        (document.activeElement === cancel ? confirm : cancel).focus();
      }
    };
    confirm.addEventListener('click', onConfirm);
    cancel.addEventListener('click', onCancel);
    backdrop.addEventListener('mousedown', onOutside);
    document.addEventListener('keydown', onKey, true);
  });
}
