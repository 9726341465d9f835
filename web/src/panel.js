import { commandApi, eventApi, normalizeLanguage, translate, formatHotkeyLabel, currentWindow } from './api.js';
import { buildSaveRecord, dictationBarText, portalCaption } from './panel-model.js';
import { errorText } from './errors.js';

const $ = (id) => document.getElementById(id);

const state = {
  lang: 'zh-CN',
  loaded: null,
  account: { signedIn: false, email: '' },
  partial: '',
  dictationTimer: null,
  toastTimer: null,
  // The sign-in attempt whose dialog is (or was last) open: {closed, pending}.
  signIn: null,
};

const show = (el, on) => el.classList.toggle('hidden', !on);

// ---- language ----

function accountCaption() {
  if (state.account.signedIn) return state.account.email || translate(state.lang, 'signedInCloud');
  return translate(state.lang, 'account');
}

function languagePass(code) {
  const lang = normalizeLanguage(code);
  state.lang = lang;
  document.documentElement.lang = lang;
  document.title = translate(lang, 'brand');
  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = translate(lang, el.dataset.i18n);
  }
  const select = $('ui-language');
  select.value = lang;
  select.setAttribute('aria-label', translate(lang, 'uiLanguage'));
  const hk = state.loaded?.hotkeys;
  if (hk) {
    $('key-dictate').textContent = formatHotkeyLabel(lang, 'voice', hk.dictate);
    $('key-screenshot').textContent = formatHotkeyLabel(lang, 'screenshot', hk.screenshot);
    $('key-ocr').textContent = formatHotkeyLabel(lang, 'ocr', hk.ocr);
    $('key-scroll-screenshot').textContent = hk.scroll_screenshot;
    $('key-scroll-ocr').textContent = hk.scroll_ocr;
  }
  $('btn-account').textContent = accountCaption();
  $('btn-open-portal').textContent = portalCaption(lang);
}

// ---- toast ----

const toastLevels = new Set(['info', 'warn', 'error']);

function showToast(level, message) {
  const el = $('toast');
  el.textContent = message;
  el.className = `toast ${toastLevels.has(level) ? level : 'info'}`;
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => {
    state.toastTimer = null;
    el.classList.add('hidden');
  }, 5000);
}

const errorToast = (prefix) => (e) => showToast('error', prefix + errorText(e));

// ---- settings ----

function fillForm(s) {
  const hk = s.hotkeys ?? {};
  $('hk-dictate').value = hk.dictate ?? '';
  $('hk-screenshot').value = hk.screenshot ?? '';
  $('hk-ocr').value = hk.ocr ?? '';
  $('hk-scroll-screenshot').value = hk.scroll_screenshot ?? '';
  $('hk-scroll-ocr').value = hk.scroll_ocr ?? '';
  $('ocr-engine').value = s.ocr_engine;
  const g = s.global_mouse_gestures ?? {};
  $('mouse-gestures').checked = g.scroll_screenshot === true || g.scroll_ocr === true;
  $('dict-lang').value = s.dictation_language ?? '';
  $('auto-paste').checked = s.auto_paste === true;
  $('auto-start').checked = s.auto_start === true;
}

function applySettings(s) {
  state.loaded = s;
  languagePass(s.ui_language);
  fillForm(s);
}

async function loadSettings() {
  applySettings(await commandApi.settingsGet());
}

function readForm() {
  return {
    uiLanguage: $('ui-language').value,
    dictationLanguage: $('dict-lang').value,
    hotkeys: {
      dictate: $('hk-dictate').value,
      screenshot: $('hk-screenshot').value,
      ocr: $('hk-ocr').value,
      scroll_screenshot: $('hk-scroll-screenshot').value,
      scroll_ocr: $('hk-scroll-ocr').value,
    },
    ocrEngine: $('ocr-engine').value,
    mouseGestures: $('mouse-gestures').checked,
    autoPaste: $('auto-paste').checked,
    autoStart: $('auto-start').checked,
  };
}

async function saveSettings() {
  let record;
  try {
    const base = state.loaded ?? (await commandApi.settingsGet());
    record = buildSaveRecord(base, readForm());
    await commandApi.settingsSave(record);
  } catch (e) {
    showToast('error', `保存失败：${errorText(e)}`);
    return;
  }
  // The save stands even when reading it back fails: show what was saved.
  try {
    await loadSettings();
  } catch {
    applySettings(record);
  }
  showToast('info', translate(state.lang, 'saved'));
}

// ---- dictation ----

function stopDictationTimer() {
  clearInterval(state.dictationTimer);
  state.dictationTimer = null;
}

function onDictationState(payload) {
  const phase = payload?.phase;
  const text = dictationBarText(state.lang, phase, payload?.detail);
  stopDictationTimer();
  if (phase !== 'recording') state.partial = '';
  const bar = $('dictation-bar');
  if (phase === 'recording' || phase === 'processing') {
    show(bar, true);
    $('dictation-text').textContent = text;
    if (phase === 'recording') {
      const since = Date.now();
      state.dictationTimer = setInterval(() => {
        const seconds = Math.floor((Date.now() - since) / 1000);
        $('dictation-text').textContent = `${state.partial || text} · ${seconds}s`;
      }, 1000);
    }
  } else {
    show(bar, false);
  }
}

function onDictationPartial(payload) {
  state.partial = typeof payload?.text === 'string' ? payload.text : '';
  show($('dictation-bar'), true);
  $('dictation-text').textContent = state.partial;
}

function showResult(r) {
  $('dictation-result-text').value = typeof r?.text === 'string' ? r.text : '';
  const key = r?.pasted === true ? 'pasted' : r?.copied === true ? 'copied' : 'copyFailed';
  $('dictation-result-status').textContent = translate(state.lang, key);
  show($('dictation-result-card'), true);
}

function fetchResult() {
  commandApi.dictationResultGet().then((r) => {
    if (r != null) showResult(r);
  }, errorToast('读取语音结果失败：'));
}

// ---- latest screenshot ----

function applyShot(shot) {
  const img = $('latest-shot-img');
  if (shot == null) {
    img.removeAttribute('src');
    show($('latest-shot-card'), false);
    return;
  }
  img.src = `data:image/png;base64,${shot.png}`;
  $('latest-shot-meta').textContent = `${shot.width} × ${shot.height} px`;
  show($('latest-shot-card'), true);
}

function fetchShot() {
  commandApi.latestScreenshot().then(applyShot, errorToast('读取最近截图失败：'));
}

// ---- account ----

function applyAccount(status) {
  const signedIn = status?.signedIn === true;
  const email = signedIn && typeof status.email === 'string' ? status.email : '';
  state.account = { signedIn, email };
  show($('account-signed-in'), signedIn);
  show($('account-signed-out'), !signedIn);
  $('btn-account').textContent = accountCaption();
  $('account-email').textContent = email;
  commandApi.dictationAvailable().then(
    (ok) => {
      $('btn-dictate').disabled = ok !== true;
    },
    () => {},
  );
}

function refreshAccount() {
  commandApi.platformStatus().then(applyAccount, () => {});
}

function closeLogin() {
  const d = $('login-dialog');
  if (d.open) d.close();
}

function startSignIn() {
  const attempt = { closed: false, pending: true };
  state.signIn = attempt;
  $('login-dialog').showModal();
  commandApi.platformSignIn().then(
    () => {
      attempt.pending = false;
      // The cancel sent at the close may have reached the core before this start did; cancel
      // again so that a closed dialog never leaves a sign-in running. A newer attempt replaces
      // this one in the core by itself.
      if (attempt.closed && state.signIn === attempt) {
        commandApi.platformSignInCancel().catch(() => {});
      }
    },
    (e) => {
      attempt.pending = false;
      showToast('error', `${translate(state.lang, 'signInFailed')}: ${errorText(e)}`);
      if (state.signIn === attempt) closeLogin();
    },
  );
}

function onLoginClosed() {
  if (state.signIn) state.signIn.closed = true;
  commandApi.platformSignInCancel().catch(() => {});
}

function onPlatformAuth(payload) {
  switch (payload?.phase) {
    case 'complete':
      closeLogin();
      showToast('info', translate(state.lang, 'signInComplete'));
      refreshAccount();
      break;
    case 'error':
      closeLogin();
      showToast('error', `${translate(state.lang, 'signInFailed')}: ${payload.detail ?? ''}`);
      refreshAccount();
      break;
    case 'cancelled':
      closeLogin();
      break;
    case 'expired':
      showToast('info', translate(state.lang, 'signInExpired'));
      refreshAccount();
      break;
    case 'signed_out':
      applyAccount(null);
      break;
    default:
      break;
  }
}

// A click whose target is the dialog element itself closes it: the veil around it and the
// dialog's own padding; a click on its content lands on a child and keeps it open.
function closeOnBackdrop(dialog) {
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) dialog.close();
  });
}

// ---- countdown ----

function onStartupCountdown(payload) {
  const n = Number(payload?.remaining);
  const box = $('startup-countdown');
  if (!(n > 0)) {
    show(box, false);
    return;
  }
  $('countdown-text').textContent = translate(state.lang, 'countdownText').replace('{n}', String(n));
  show(box, true);
}

// ---- app toasts ----

function onAppToast(payload) {
  const message = typeof payload?.message === 'string' ? payload.message : String(payload?.message ?? '');
  showToast(payload?.level, message === '语音暂不可用' ? translate(state.lang, 'voiceUnavailable') : message);
  if (message.includes('截图')) fetchShot();
}

// ---- wiring ----

const ignore = () => {};

function actionButton(id, nameKey, run) {
  $(id).addEventListener('click', () => {
    run().catch((e) => showToast('error', `${translate(state.lang, nameKey)}失败：${errorText(e)}`));
  });
}

$('btn-minimize').addEventListener('click', () => currentWindow.minimize().catch(ignore));
$('btn-hide').addEventListener('click', () => currentWindow.hide().catch(ignore));
$('ui-language').addEventListener('change', (e) => languagePass(e.target.value));

actionButton('btn-dictate', 'voice', () => commandApi.dictateToggle());
actionButton('btn-screenshot', 'screenshot', () => commandApi.startCapture('screenshot'));
actionButton('btn-ocr', 'ocr', () => commandApi.startCapture('ocr'));
actionButton('btn-scroll-screenshot', 'scrollScreenshot', () => commandApi.startCapture('scroll_screenshot'));
actionButton('btn-scroll-ocr', 'scrollOcr', () => commandApi.startCapture('scroll_ocr'));
actionButton('btn-cancel-dictate', 'cancel', () => commandApi.dictateCancel());

$('btn-copy-dictation').addEventListener('click', () => {
  commandApi.dictationResultCopy($('dictation-result-text').value).then(() => {
    $('dictation-result-status').textContent = translate(state.lang, 'copied');
  }, errorToast('复制转写结果失败：'));
});

$('btn-save-shot').addEventListener('click', () => {
  const btn = $('btn-save-shot');
  btn.disabled = true;
  commandApi
    .saveLatestScreenshot()
    .then((path) => showToast('info', `${translate(state.lang, 'imageSaved')}: ${path}`), errorToast('保存截图失败：'))
    .finally(() => {
      btn.disabled = false;
    });
});

$('btn-save').addEventListener('click', saveSettings);

$('btn-stay').addEventListener('click', () => {
  show($('startup-countdown'), false);
  commandApi.startupCancel().catch(ignore);
});

$('btn-account').addEventListener('click', () => $('account-dialog').showModal());
$('btn-open-login').addEventListener('click', startSignIn);
$('btn-sign-out').addEventListener('click', () => {
  commandApi.platformSignOut().then(() => {
    applyAccount(null);
    showToast('info', translate(state.lang, 'signOut'));
  }, errorToast(''));
});
$('btn-open-portal').addEventListener('click', () => {
  commandApi.platformOpenPortal().then(() => showToast('info', portalCaption(state.lang)), errorToast(''));
});
closeOnBackdrop($('account-dialog'));
closeOnBackdrop($('login-dialog'));
$('login-dialog').addEventListener('close', onLoginClosed);

const subscribed = (p) => p.catch((e) => console.error('event subscription failed', e));
subscribed(eventApi.onDictationState(onDictationState));
subscribed(eventApi.onDictationPartial(onDictationPartial));
subscribed(eventApi.onDictationResult(showResult));
subscribed(eventApi.onToast(onAppToast));
subscribed(eventApi.onStartupCountdown(onStartupCountdown));
subscribed(eventApi.onPlatformAuth(onPlatformAuth));

refreshAccount();
commandApi.dictationAvailable().then((ok) => {
  if (ok === true) $('btn-dictate').disabled = false;
}, ignore);
loadSettings().catch(errorToast('读取设置失败：'));
window.addEventListener('focus', () => {
  fetchResult();
  fetchShot();
});
fetchResult();
fetchShot();
