// The banner shown while Caddy's configuration is broken.
'use strict';

(() => {
  let dismissedKey = '';
  let shownKey = '';

  const keyOf = (problem) => `${problem.at || ''}\n${problem.error || ''}`;

  // The project whose host or alias matches the failing site.
  function projectFor(problem) {
    const site = String(problem.site || '').replace(/^https?:\/\//, '').replace(/[:/].*$/, '').toLowerCase();
    if (!site) return null;
    return ((lastStatus && lastStatus.projects) || []).find((project) => {
      const hosts = [project.host, ...(project.aliases || []).map((alias) => alias.host)];
      return hosts.some((host) => String(host || '').toLowerCase() === site);
    }) || null;
  }

  function render(status) {
    const banner = $('#caddy-banner');
    const problem = status && status.caddyConfigError;
    if (!problem || keyOf(problem) === dismissedKey) {
      setHidden(banner, true);
      shownKey = '';
      return;
    }
    const project = projectFor(problem);
    const subject = project ? `the project “${project.name}”` : problem.site ? `the site ${problem.site}` : 'a site';
    if (problem.keptPrevious) {
      $('.banner-title', banner).textContent = "Your latest change couldn't be applied";
      $('.banner-message', banner).textContent =
        `Caddy rejected the new config for ${subject}. Every site still runs on the last working config.`;
    } else {
      $('.banner-title', banner).textContent = 'Caddy has no valid config — sites are down';
      $('.banner-message', banner).textContent =
        `Caddy rejected the config for ${subject}, and there was no earlier working config to keep.`;
    }
    $('.banner-error', banner).textContent = problem.error || '';
    const edit = $('.banner-edit', banner);
    edit.hidden = !project;
    edit.textContent = project ? `Edit ${project.name}` : '';
    edit.onclick = project ? () => showPage('edit', { name: project.name }) : null;
    banner.hidden = false;
    shownKey = keyOf(problem);
  }

  async function dismiss() {
    const key = shownKey;
    dismissedKey = key;
    $('#caddy-banner').hidden = true;
    try {
      const answer = await send('POST', '/api/caddy-config-error/dismiss');
      if (answer && answer.error) throw new Error(answer.error);
    } catch (error) {
      dismissedKey = '';
      render(lastStatus);
      showToast("Couldn't dismiss the notice", { error: true, detail: [errorText(error)] });
    }
  }

  on('status', render);
  document.addEventListener('DOMContentLoaded', () => {
    $('#caddy-banner .banner-dismiss').addEventListener('click', dismiss);
  });
})();
