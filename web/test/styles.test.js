import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, until, emit } from '../testkit/browser.js';
import { pngBase64 } from '../testkit/png.js';

let b;
before(async () => {
  b = await startBrowser();
});
after(async () => {
  await b.close();
  assert.deepEqual(b.errors, []);
});

const style = (p, sel, props) =>
  p.$eval(sel, (el, ps) => Object.fromEntries(ps.map((k) => [k, getComputedStyle(el)[k]])), props);

test('panel: sticky title bar, disabled dictation at 48 %, countdown above the toast, CJK fonts listed', async () => {
  const p = await b.open('index.html', { script: { dictation_available: { ok: false }, settings_get: { hold: true } } });
  assert.deepEqual(await style(p, '.titlebar', ['position', 'zIndex']), { position: 'sticky', zIndex: '40' });
  assert.equal((await style(p, '#btn-dictate', ['opacity'])).opacity, '0.48');
  await emit(p, 'startup-countdown', { remaining: 3 });
  await emit(p, 'qel-toast', { level: 'info', message: 'x' });
  assert.deepEqual(await style(p, '#startup-countdown', ['position', 'bottom', 'zIndex']), { position: 'fixed', bottom: '58px', zIndex: '60' });
  assert.deepEqual(await style(p, '#toast', ['position', 'bottom', 'zIndex']), { position: 'fixed', bottom: '12px', zIndex: '50' });
  const font = (await style(p, 'body', ['fontFamily'])).fontFamily;
  assert.match(font, /^system-ui, "Segoe UI", "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC"/);
  assert.equal((await style(p, 'body', ['minWidth'])).minWidth, '320px');
  // `hidden` wins over the element's own display.
  assert.equal((await style(p, '#dictation-bar', ['display'])).display, 'none');
  await p.setViewportSize({ width: 300, height: 600 });
  assert.equal(await p.$eval('body', (el) => el.getBoundingClientRect().width), 320);
  await p.close();
});

test('recording and toast windows show nothing but their pill', async () => {
  for (const page of ['recording.html', 'toast.html']) {
    const p = await b.open(page, { viewport: { width: 160, height: 48 } });
    for (const sel of ['html', 'body']) {
      assert.equal((await style(p, sel, ['backgroundColor'])).backgroundColor, 'rgba(0, 0, 0, 0)', `${page} ${sel}`);
    }
    await p.close();
  }
});

test('preview: fitted view never scrolls and never enlarges; 100 % scrolls both ways', async () => {
  const p = await b.open('preview.html', {
    viewport: { width: 500, height: 400 },
    script: { settings_get: { ok: { ui_language: 'en-US' } } },
  });
  await until(p, () => window.__test.calls.some((c) => c.command === 'preview_init'));
  await emit(p, 'preview-init', { png: pngBase64(1600, 1200) });
  await until(p, () => document.getElementById('preview-zoom-label').textContent !== '');
  const measure = () =>
    p.evaluate(() => {
      const box = document.getElementById('preview-box');
      const img = document.getElementById('preview-img').getBoundingClientRect();
      return {
        scrolls: box.scrollWidth > box.clientWidth || box.scrollHeight > box.clientHeight,
        fits: img.width <= box.clientWidth + 0.5 && img.height <= box.clientHeight + 0.5,
        ratio: Math.round((img.width / img.height) * 100) / 100,
        width: img.width,
      };
    });
  const fit = await measure();
  assert.deepEqual([fit.scrolls, fit.fits, fit.ratio], [false, true, 1.33]);
  await p.click('#btn-actual-size');
  const actual = await measure();
  assert.deepEqual([actual.scrolls, actual.width], [true, 1600]);
  await p.close();

  const small = await b.open('preview.html', { viewport: { width: 500, height: 400 } });
  await until(small, () => window.__test.calls.some((c) => c.command === 'preview_init'));
  await emit(small, 'preview-init', { png: pngBase64(40, 30) });
  await until(small, () => document.getElementById('preview-zoom-label').textContent !== '');
  assert.equal(await small.$eval('#preview-img', (i) => i.getBoundingClientRect().width), 40);
  await small.close();
});

test('overlay: the page is clear over the whole viewport, where its window paints the frozen frame', async () => {
  const p = await b.open('overlay.html', {
    label: 'overlay-0',
    viewport: { width: 640, height: 400 },
    script: {
      overlay_init: {
        ok: { frame: '/capture/overlay-0/960x500', width: 960, height: 500, generation: 1, mode: 'ocr', primary: true, ui_language: 'zh-CN' },
      },
    },
  });
  await until(p, () => (window.__test.handlers['overlay-arm'] ?? []).length > 0);
  await p.evaluate(() => window.__test.emit('overlay-arm', { generation: 1 }));
  await until(p, () => window.__test.calls.some((c) => c.command === 'overlay_ready'));
  const r = await p.$eval('#bg', (el) => {
    const b = el.getBoundingClientRect();
    return [b.left, b.top, b.width, b.height];
  });
  assert.deepEqual(r, [0, 0, 640, 400]);
  const clear = 'rgba(0, 0, 0, 0)';
  for (const sel of ['html', 'body', '#bg']) {
    assert.equal(await p.$eval(sel, (el) => getComputedStyle(el).backgroundColor), clear, sel);
  }
  // The veil stays the page's.
  assert.equal(await p.$eval('#mask', (el) => getComputedStyle(el).backgroundColor), 'rgba(2, 6, 23, 0.45)');
  await p.close();
});
