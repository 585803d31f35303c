// The Settings page's frame: its tab strip. Each tab's panel is filled by the
// file that owns it.
'use strict';

const SETTINGS_TAB_ORDER = ['general', 'components', 'updates', 'php', 'git', 'dock', 'wordpress', 'mcp', 'about'];
let settingsTab = 'general';

function showSettingsTab(tab) {
  settingsTab = SETTINGS_TAB_ORDER.includes(tab) ? tab : 'general';
  for (const button of $$('#settings-tabs [data-tab-id]')) {
    const selected = button.dataset.tabId === settingsTab;
    button.classList.toggle('active', selected);
    button.setAttribute('aria-selected', selected ? 'true' : 'false');
    button.tabIndex = selected ? 0 : -1;
  }
  for (const panel of $$('#settings-panels [data-panel]')) panel.hidden = panel.dataset.panel !== settingsTab;
  emit('settings-tab', settingsTab);
}

registerPage('settings', {
  enter(params) {
    showSettingsTab(params.tab || settingsTab);
  },
});

document.addEventListener('DOMContentLoaded', () => {
  const strip = $('#settings-tabs');
  strip.addEventListener('click', (event) => {
    const button = event.target.closest('[data-tab-id]');
    if (button) showSettingsTab(button.dataset.tabId);
  });
  // The arrow keys move between tabs as in any tab strip.
  strip.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    event.preventDefault();
    const at = SETTINGS_TAB_ORDER.indexOf(settingsTab);
    const next = SETTINGS_TAB_ORDER[(at + (event.key === 'ArrowRight' ? 1 : SETTINGS_TAB_ORDER.length - 1)) % SETTINGS_TAB_ORDER.length];
    showSettingsTab(next);
    $(`#settings-tabs [data-tab-id="${next}"]`).focus();
  });
});
