// The toast pill: shows each notice as it comes and closes its window (which the core turns
// into a hide) 2.2 s after the last one.
const shell = window.__QEL__;
const msg = document.getElementById('toast-msg');
let hideTimer = null;

shell
  .listen('toast-msg', (e) => {
    const text = e?.payload?.text;
    msg.textContent = typeof text === 'string' ? text : '';
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      hideTimer = null;
      shell.window.close().catch(() => {});
    }, 2200);
  })
  .catch((e) => console.error('event subscription failed', e));
