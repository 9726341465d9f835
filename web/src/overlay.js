import { commandApi, normalizeLanguage, translate, currentWindow } from './api.js';
import { clamp, normalise, selectionRect, sizeLabel } from './overlay-geometry.js';
import { errorText } from './errors.js';

const $ = (id) => document.getElementById(id);
const bg = $('bg');
const rectEl = $('rect');
const hint = $('hint');
const sizeTag = $('size-tag');
const cancelBtn = $('cancel');

let label = '';
let language = 'zh-CN';
let ready = false;
let dragging = false;
let submitting = false;
let pointer = -1;
let x0 = 0;
let y0 = 0;
let x1 = 0;
let y1 = 0;

const scale = () => ({
  sx: bg.naturalWidth / window.innerWidth,
  sy: bg.naturalHeight / window.innerHeight,
});

const clampX = (x) => clamp(x, 0, window.innerWidth);
const clampY = (y) => clamp(y, 0, window.innerHeight);

function hideSelection() {
  rectEl.classList.add('hidden');
  sizeTag.classList.add('hidden');
}

function draw() {
  const { left, top, right, bottom } = normalise(x0, y0, x1, y1);
  const width = right - left;
  const height = bottom - top;
  rectEl.style.left = `${left}px`;
  rectEl.style.top = `${top}px`;
  rectEl.style.width = `${width}px`;
  rectEl.style.height = `${height}px`;
  rectEl.classList.remove('hidden');
  sizeTag.style.left = `${left}px`;
  sizeTag.style.top = `${Math.max(0, top - 24)}px`;
  const { sx, sy } = scale();
  sizeTag.textContent = sizeLabel(width, height, sx, sy);
  sizeTag.classList.remove('hidden');
}

function dismiss() {
  commandApi.overlayDismiss().catch((e) => {
    hint.textContent = `${translate(language, 'cancelFailed')} ${errorText(e)}`;
  });
}

window.addEventListener('pointerdown', (e) => {
  if (!ready || submitting || e.button !== 0) return;
  if (e.target instanceof Node && cancelBtn.contains(e.target)) return;
  dragging = true;
  pointer = e.pointerId;
  try {
    document.body.setPointerCapture(e.pointerId);
  } catch {
    // A pointer that is already gone cannot be captured; the drag still works inside the window.
  }
  x0 = x1 = clampX(e.clientX);
  y0 = y1 = clampY(e.clientY);
  draw();
});

window.addEventListener('pointermove', (e) => {
  if (!dragging || e.pointerId !== pointer) return;
  x1 = clampX(e.clientX);
  y1 = clampY(e.clientY);
  draw();
});

window.addEventListener('pointerup', (e) => {
  if (!dragging || e.pointerId !== pointer || e.button !== 0) return;
  dragging = false;
  pointer = -1;
  const { sx, sy } = scale();
  const rect = selectionRect(x0, y0, x1, y1, sx, sy);
  if (!rect) {
    hideSelection();
    return;
  }
  submitting = true;
  hint.textContent = translate(language, 'selectionProcessing');
  commandApi.overlaySubmit(label, rect).catch((err) => {
    submitting = false;
    hint.textContent = `${translate(language, 'selectionFailed')} ${errorText(err)}`;
    hideSelection();
  });
});

window.addEventListener('pointercancel', () => {
  dragging = false;
  pointer = -1;
  hideSelection();
});

window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  dismiss();
});

window.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  dismiss();
});

cancelBtn.addEventListener('click', dismiss);
document.addEventListener('dragstart', (e) => e.preventDefault());

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

async function start() {
  label = currentWindow.label;
  const reply = await commandApi.overlayInit(label);
  bg.src = `data:image/png;base64,${reply.png}`;
  await bg.decode();
  language = normalizeLanguage(reply.ui_language);
  document.documentElement.lang = language;
  hint.textContent = translate(language, reply.mode === 'ocr' ? 'ocrHint' : 'screenshotHint');
  cancelBtn.textContent = `${translate(language, 'cancel')} (Esc)`;
  ready = true;
  await nextFrame();
  await commandApi.overlayReady(label);
}

start().catch((e) => {
  commandApi.overlayDismiss().catch(() => {});
  console.error('overlay initialization failed', e);
});
