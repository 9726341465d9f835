import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, until, calls, waitCall, emit } from '../testkit/browser.js';
import { pngBase64 } from '../testkit/png.js';

const png = pngBase64(640, 480);
const otherPng = pngBase64(20, 10);

let b;
before(async () => {
  b = await startBrowser();
});
after(async () => {
  await b.close();
  assert.deepEqual(b.errors, []);
});

// Image decoding that the test finishes by hand.
function holdDecode() {
  HTMLImageElement.prototype.decode = function decode() {
    return new Promise((resolve, reject) => {
      window.__decode = { resolve, reject };
    });
  };
}

async function openPreview({ lang = 'en-US', script = {}, heldDecode = false } = {}) {
  const p = await b.open('preview.html', {
    label: 'preview',
    viewport: { width: 700, height: 560 },
    script: { settings_get: { ok: { ui_language: lang } }, ...script },
    before: heldDecode ? (page) => page.addInitScript(holdDecode) : undefined,
  });
  await waitCall(p, script.settings_get?.err ? 'settings_get' : 'preview_init');
  return p;
}

const readies = async (p) => (await calls(p, 'preview_ready')).length;
const errorShown = (p) => p.$eval('#preview-error', (e) => (e.classList.contains('hidden') ? null : e.textContent));
const imgHidden = (p) => p.$eval('#preview-img', (e) => e.classList.contains('hidden'));
// Lets the page's pending callbacks run (one round trip), then one animation frame.
const frame = async (p) => {
  await p.evaluate(() => 0);
  await p.clock.runFor(20);
};

describe('preview start', () => {
  test('calls in order, texts in the language, the image with its size, ready once after a frame', async () => {
    const p = await openPreview({ lang: 'fr-FR' });
    const order = (await calls(p)).map((c) => (c.command === 'listen' ? `listen ${c.args.event}` : c.command));
    assert.deepEqual(order, ['settings_get', 'listen preview-init', 'preview_init']);
    assert.equal(await p.textContent('#preview-title'), 'Kestrune QEL · Aperçu de la capture');
    assert.equal(await p.title(), 'Kestrune QEL · Aperçu de la capture');
    assert.equal(await p.textContent('#preview-status'), 'Copié dans le presse-papiers · Non enregistré sur le disque');
    assert.equal(await p.textContent('#btn-copy'), 'Copier l’image');
    assert.equal(await p.textContent('#btn-discard'), 'Supprimer');
    assert.equal(await p.textContent('#btn-fit-view'), 'Ajuster à la fenêtre');
    assert.equal(await p.textContent('#btn-actual-size'), '100 % pixels réels');
    await emit(p, 'preview-init', { png });
    await until(p, () => document.getElementById('preview-zoom-label').textContent !== '');
    assert.equal(await p.textContent('#preview-zoom-label'), 'Original : 640 × 480 px');
    assert.equal(await readies(p), 0);
    await p.clock.runFor(20);
    await waitCall(p, 'preview_ready');
    assert.equal(await imgHidden(p), false);
    assert.equal(await errorShown(p), null);
    await p.close();
  });

  test('a second image does not replace the first', async () => {
    const p = await openPreview();
    await emit(p, 'preview-init', { png });
    await emit(p, 'preview-init', { png: otherPng });
    await until(p, () => document.getElementById('preview-zoom-label').textContent !== '');
    await frame(p);
    await waitCall(p, 'preview_ready');
    assert.equal(await p.$eval('#preview-img', (i) => i.naturalWidth), 640);
    assert.equal(await readies(p), 1);
    await p.close();
  });

  const timings = [
    // seconds after preview_init, what shows
    [14, 'image'],
    [16, 'timeout'],
  ];
  for (const [seconds, outcome] of timings) {
    test(`an image ${seconds} s after preview_init: ${outcome}`, async () => {
      const p = await openPreview();
      await p.clock.runFor(seconds * 1000);
      await emit(p, 'preview-init', { png });
      await frame(p);
      await p.clock.runFor(5000);
      await frame(p);
      await waitCall(p, 'preview_ready');
      if (outcome === 'image') {
        await until(p, () => document.getElementById('preview-zoom-label').textContent !== '');
        assert.equal(await errorShown(p), null);
        assert.equal(await imgHidden(p), false);
      } else {
        assert.equal(await errorShown(p), 'Preview initialization timed out; discard and retry.');
        assert.equal(await imgHidden(p), true);
        assert.equal(await p.textContent('#preview-zoom-label'), '');
      }
      assert.equal(await readies(p), 1);
      await p.close();
    });
  }

  test('a decode that takes 13 s fails at 12 s; the size label still shows; ready once', async () => {
    const p = await openPreview({ heldDecode: true });
    await emit(p, 'preview-init', { png });
    await until(p, () => window.__decode && document.getElementById('preview-img').naturalWidth > 0);
    await p.clock.runFor(11_999);
    assert.equal(await errorShown(p), null);
    await p.clock.runFor(1);
    await until(p, () => !document.getElementById('preview-error').classList.contains('hidden'));
    assert.equal(await errorShown(p), 'Preview image failed to load; copy to clipboard was attempted.');
    assert.equal(await p.textContent('#preview-zoom-label'), 'Original: 640 × 480 px');
    await frame(p);
    await waitCall(p, 'preview_ready');
    // The watchdog and the late decode change nothing more.
    await p.clock.runFor(10_000);
    await p.evaluate(() => window.__decode.resolve());
    await frame(p);
    assert.equal(await readies(p), 1);
    assert.equal(await errorShown(p), 'Preview image failed to load; copy to clipboard was attempted.');
    await p.close();
  });

  test('an image that cannot be decoded shows the decode failure and no size', async () => {
    const p = await openPreview();
    await emit(p, 'preview-init', { png: 'bm90IGEgcG5n' });
    await until(p, () => !document.getElementById('preview-error').classList.contains('hidden'));
    assert.equal(await errorShown(p), 'Preview image failed to load; copy to clipboard was attempted.');
    assert.equal(await p.textContent('#preview-zoom-label'), '');
    await frame(p);
    await waitCall(p, 'preview_ready');
    await p.close();
  });

  const startFailures = [
    ['preview_init fails', 'en-US', { preview_init: { err: 'no latest screenshot' } }, 'Preview initialization failed'],
    ['settings_get fails', 'en-US', { settings_get: { err: 'x' } }, '预览初始化失败'],
  ];
  for (const [name, lang, script, message] of startFailures) {
    test(`${name}: the start failure message, ready once, no watchdog`, async () => {
      const p = await openPreview({ lang, script: { ...script, preview_ready: { err: 'ignored' } } });
      await until(p, () => !document.getElementById('preview-error').classList.contains('hidden'));
      assert.equal(await errorShown(p), message);
      assert.equal(await imgHidden(p), true);
      await frame(p);
      await waitCall(p, 'preview_ready');
      await p.clock.runFor(20_000);
      await frame(p);
      assert.equal(await errorShown(p), message);
      assert.equal(await readies(p), 1);
      await p.close();
    });
  }
});

describe('preview actions', () => {
  test('the views switch any number of times and keep image and size', async () => {
    const p = await openPreview();
    await emit(p, 'preview-init', { png });
    await until(p, () => document.getElementById('preview-zoom-label').textContent !== '');
    const cls = () => p.getAttribute('#preview-box', 'class');
    assert.equal(await cls(), 'preview-box fit');
    for (let i = 0; i < 3; i++) {
      await p.click('#btn-actual-size');
      assert.equal(await cls(), 'preview-box actual');
      await p.click('#btn-fit-view');
      assert.equal(await cls(), 'preview-box fit');
    }
    assert.equal(await p.textContent('#preview-zoom-label'), 'Original: 640 × 480 px');
    assert.equal(await imgHidden(p), false);
    await p.close();
  });

  test('copy: the caption confirms for 1.5 s; a failure stays until a later success', async () => {
    const p = await openPreview({ script: { preview_copy: { err: 'clipboard' } } });
    await p.click('#btn-copy');
    await until(p, () => document.getElementById('btn-copy').textContent === 'Copy failed');
    await p.clock.runFor(5000);
    assert.equal(await p.textContent('#btn-copy'), 'Copy failed');
    await p.evaluate(() => {
      window.__test.script.preview_copy = { ok: null };
    });
    await p.click('#btn-copy');
    await until(p, () => document.getElementById('btn-copy').textContent === 'Copied');
    await p.clock.runFor(1500);
    assert.equal(await p.textContent('#btn-copy'), 'Copy image');
    await p.close();
  });

  test('discard: a failure from the button says so; from × it says nothing', async () => {
    const p = await openPreview({ script: { preview_discard: { err: 'gone' } } });
    await emit(p, 'preview-init', { png });
    await until(p, () => document.getElementById('preview-zoom-label').textContent !== '');
    await p.click('#btn-win-close');
    await waitCall(p, 'preview_discard');
    assert.equal(await errorShown(p), null);
    await p.click('#btn-discard');
    await until(p, () => !document.getElementById('preview-error').classList.contains('hidden'));
    assert.equal(await errorShown(p), 'Could not close preview');
    assert.equal(await imgHidden(p), false);
    await p.close();
  });
});
