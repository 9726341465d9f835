import { commandApi, eventApi, normalizeLanguage, translate } from './api.js';

const $ = (id) => document.getElementById(id);
const img = $('preview-img');
const box = $('preview-box');
const errorEl = $('preview-error');
const copyBtn = $('btn-copy');

const WATCHDOG_MS = 15000;
const DECODE_LIMIT_MS = 12000;

let handled = false;
let readySent = false;
let language = 'zh-CN';

function showError(key) {
  errorEl.textContent = translate(language, key);
  errorEl.classList.remove('hidden');
}

function selectView(view) {
  box.classList.toggle('fit', view === 'fit');
  box.classList.toggle('actual', view === 'actual');
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

function sendReady() {
  if (readySent) return;
  readySent = true;
  nextFrame()
    .then(() => commandApi.previewReady())
    .catch(() => {});
}

function decodeWithin(ms) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('decode timeout')), ms);
  });
  return Promise.race([img.decode(), limit]).finally(() => clearTimeout(timer));
}

async function takeImage(png) {
  if (handled) return;
  handled = true;
  img.src = `data:image/png;base64,${png}`;
  try {
    await decodeWithin(DECODE_LIMIT_MS);
  } catch {
    img.classList.add('hidden');
    showError('previewDecodeFailed');
  }
  if (img.naturalWidth > 0) {
    $('preview-zoom-label').textContent = translate(language, 'previewPixelSize')
      .replace('{width}', String(img.naturalWidth))
      .replace('{height}', String(img.naturalHeight));
  }
  selectView('fit');
  sendReady();
}

$('btn-fit-view').addEventListener('click', () => selectView('fit'));
$('btn-actual-size').addEventListener('click', () => selectView('actual'));

copyBtn.addEventListener('click', () => {
  commandApi.previewCopy().then(
    () => {
      copyBtn.textContent = translate(language, 'copiedShort');
      setTimeout(() => {
        copyBtn.textContent = translate(language, 'copyImage');
      }, 1500);
    },
    () => {
      copyBtn.textContent = translate(language, 'previewCopyFailed');
    },
  );
});

$('btn-discard').addEventListener('click', () => {
  commandApi.previewDiscard().catch(() => showError('previewCloseFailed'));
});
$('btn-win-close').addEventListener('click', () => {
  commandApi.previewDiscard().catch(() => {});
});

async function start() {
  const settings = await commandApi.settingsGet();
  language = normalizeLanguage(settings?.ui_language);
  document.documentElement.lang = language;
  const title = translate(language, 'screenshotPreview');
  document.title = title;
  $('preview-title').textContent = title;
  $('preview-status').textContent = translate(language, 'copiedImage');
  copyBtn.textContent = translate(language, 'copyImage');
  $('btn-discard').textContent = translate(language, 'discard');
  $('btn-fit-view').textContent = translate(language, 'previewFit');
  $('btn-actual-size').textContent = translate(language, 'previewActual');
  selectView('fit');
  await eventApi.onPreviewInit((payload) => {
    takeImage(payload?.png);
  });
  await commandApi.previewInit();
  setTimeout(() => {
    if (handled) return;
    handled = true;
    img.classList.add('hidden');
    showError('previewInitTimeout');
    sendReady();
  }, WATCHDOG_MS);
}

start().catch(() => {
  img.classList.add('hidden');
  showError('previewInitFailed');
  sendReady();
});
