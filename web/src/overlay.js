import { commandApi, eventApi, normalizeLanguage, translate, currentWindow } from './api.js';
import { clamp, normalise, selectionRect, sizeLabel } from './overlay-geometry.js';
import { errorText } from './errors.js';

const $ = (id) => document.getElementById(id);
const rectEl = $('rect');
const hint = $('hint');
const sizeTag = $('size-tag');
const cancelBtn = $('cancel');

const restingHint = hint.textContent;
const restingCancel = cancelBtn.textContent;

let label = '';
let language = 'zh-CN';
// The selection this page serves (its generation) and the arm of it in progress; a park or a
// newer arm makes an older one's late steps do nothing.
let generation = null;
let arming = 0;
let ready = false;
let dragging = false;
let submitting = false;
let pointer = -1;
let x0 = 0;
let y0 = 0;
let x1 = 0;
let y1 = 0;
// The frozen frame's size in its pixels; the window paints the frame itself, under this page.
let frameWidth = 0;
let frameHeight = 0;

const scale = () => ({
  sx: frameWidth / window.innerWidth,
  sy: frameHeight / window.innerHeight,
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
  commandApi.overlayDismiss(generation).catch((e) => {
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
    if (!ready) return;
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

// Only a page that serves a selection cancels it.
const cancel = () => {
  if (generation !== null) dismiss();
};

window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  cancel();
});

window.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  cancel();
});

cancelBtn.addEventListener('click', cancel);
document.addEventListener('dragstart', (e) => e.preventDefault());

// Back to the state of a page kept ready: no selection (the program drops the frame).
function park() {
  arming += 1;
  generation = null;
  ready = false;
  dragging = false;
  submitting = false;
  pointer = -1;
  hideSelection();
  frameWidth = 0;
  frameHeight = 0;
  hint.textContent = restingHint;
  cancelBtn.textContent = restingCancel;
}

// A selection opens: the texts are in place and the page listens to the mouse and the keys
// before the window is shown (overlay_ready), so the first input counts. The window already
// holds the frame.
async function arm(payload) {
  const mine = ++arming;
  generation = typeof payload?.generation === 'number' ? payload.generation : null;
  ready = false;
  dragging = false;
  submitting = false;
  hideSelection();
  const reply = await commandApi.overlayInit(label);
  if (mine !== arming) return;
  generation = reply.generation;
  frameWidth = reply.width;
  frameHeight = reply.height;
  language = normalizeLanguage(reply.ui_language);
  document.documentElement.lang = language;
  hint.textContent = translate(language, reply.mode === 'ocr' ? 'ocrHint' : 'screenshotHint');
  cancelBtn.textContent = `${translate(language, 'cancel')} (Esc)`;
  ready = true;
  await commandApi.overlayReady(label, reply.generation);
  // Shown: the window holds back what this page drew before it was hidden until it has drawn
  // again (the second frame from now is drawn with the texts and listeners of this arm).
  await nextFrame();
  await nextFrame();
  if (mine !== arming) return;
  await commandApi.overlayPainted(label, reply.generation);
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

label = currentWindow.label;
eventApi.onOverlayPark(park);
eventApi.onOverlayArm((payload) => {
  const mine = arming + 1;
  arm(payload).catch((e) => {
    if (mine !== arming) return;
    dismiss();
    console.error('overlay initialization failed', e);
  });
});
