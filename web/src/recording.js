// The recording pill: five bars follow the microphone level; without levels for 300 ms they
// run a slow idle wave.
const weights = [0.55, 0.85, 1, 0.85, 0.55];
const bars = [...document.querySelectorAll('.rec-bars span')];
let level = 0;
let lastLevelAt = 0;
let levelSeen = false;

window.__QEL__
  .listen('recording-level', (e) => {
    const v = Number(e?.payload);
    level = Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
    lastLevelAt = performance.now();
    levelSeen = true;
  })
  .catch((e) => console.error('event subscription failed', e));

function tick() {
  const now = performance.now();
  const idle = !levelSeen || now - lastLevelAt > 300;
  const t = now / 1000;
  bars.forEach((bar, i) => {
    const w = weights[i];
    const h = idle ? 4 + (Math.sin(4 * t + 0.9 * i) * 0.5 + 0.5) * 8 * w : 4 + level * 20 * w;
    bar.style.height = `${h.toFixed(1)}px`;
  });
}

tick();
setInterval(tick, 60);
