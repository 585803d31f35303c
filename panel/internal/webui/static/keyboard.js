// Keyboard shortcuts. The table is what the Overview shows; keep it equal to
// what the handler below does.
'use strict';

const SHORTCUTS = [
  ['Ctrl+K', 'Open or close the command palette'],
  ['Ctrl+Shift+S', 'Start or stop all services'],
  ['/', 'Search on this page'],
  ['Ctrl+1 … Ctrl+9', 'Press the dock buttons in order'],
  ['Esc', 'Close menus and popovers'],
];

function isTextField(target) {
  if (!target || !target.tagName) return false;
  if (target.isContentEditable) return true;
  if (target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(target.type);
}

// Starts the stack, or stops it after asking.
async function toggleStack() {
  if (anyRunning(lastStatus)) {
    const yes = await confirmDialog({
      title: 'Stop all services?',
      message: 'Every service and PHP worker is stopped, so no local site responds until you start them again.',
      confirmLabel: 'Stop all',
      danger: true,
      icon: 'square',
    });
    if (yes) await dockStartStop(true);
  } else {
    await dockStartStop(true);
  }
}

document.addEventListener('keydown', (event) => {
  const ctrl = event.ctrlKey || event.metaKey;
  const key = event.key;
  if (ctrl && !event.shiftKey && !event.altKey && key.toLowerCase() === 'k') {
    if (dialogOpen) return; // another dialog is open
    event.preventDefault();
    togglePalette();
    return;
  }
  if (anyDialogOpen()) return;
  if (ctrl && event.shiftKey && !event.altKey && key.toLowerCase() === 's') {
    event.preventDefault();
    toggleStack();
    return;
  }
  if (key === '/' && !ctrl && !event.altKey && !isTextField(event.target)) {
    const field = $(`section.page[data-page="${currentPage}"] [data-slash-focus]`);
    if (field) {
      event.preventDefault();
      field.focus();
      if (field.select) field.select();
    }
    return;
  }
  if (ctrl && !event.shiftKey && !event.altKey && /^[1-9]$/.test(key)) {
    const buttons = dockShortcutButtons();
    const button = buttons[Number(key) - 1];
    if (button) {
      event.preventDefault();
      button.click();
    }
    return;
  }
  if (key === 'Escape') {
    const menu = $('details.menu[open]');
    if (menu) menu.open = false;
    else closeDockPopovers();
  }
});
