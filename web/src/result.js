import { commandApi, eventApi, normalizeLanguage, translate } from './api.js';

const $ = (id) => document.getElementById(id);
const text = $('result-text');
const stateEl = $('result-state');
const copyBtn = $('btn-copy');

let language = 'zh-CN';
let pasted = false;

function refreshStatus() {
  stateEl.textContent = translate(language, pasted ? 'resultPasted' : 'resultCopied');
}

copyBtn.addEventListener('click', () => {
  commandApi.resultCopy(text.value).then(
    (typed) => {
      pasted = typed === true;
      refreshStatus();
      copyBtn.textContent = translate(language, 'copiedShort');
      setTimeout(() => {
        copyBtn.textContent = translate(language, 'resultCopy');
      }, 1500);
    },
    () => {
      stateEl.textContent = translate(language, 'previewCopyFailed');
    },
  );
});

const close = () => {
  commandApi.closeWindow('result').catch(() => {});
};
$('btn-close').addEventListener('click', close);
$('btn-win-close').addEventListener('click', close);

async function start() {
  // Listening first: an early "result-init" is never lost.
  await eventApi.onResultInit((payload) => {
    text.value = typeof payload?.text === 'string' ? payload.text : '';
    pasted = payload?.pasted === true;
    refreshStatus();
  });
  const settings = await commandApi.settingsGet();
  language = normalizeLanguage(settings?.ui_language);
  document.documentElement.lang = language;
  const title = translate(language, 'resultTitle');
  document.title = title;
  $('result-title').textContent = title;
  copyBtn.textContent = translate(language, 'resultCopy');
  $('btn-close').textContent = translate(language, 'resultClose');
  refreshStatus();
}

start().catch(() => {});
