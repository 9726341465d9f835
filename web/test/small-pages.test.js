import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, until, calls, waitCall, emit, release } from '../testkit/browser.js';

let b;
before(async () => {
  b = await startBrowser();
});
after(async () => {
  await b.close();
  assert.deepEqual(b.errors, []);
});

describe('result page', () => {
  const openResult = (lang = 'en-US', script = {}) =>
    b.open('result.html', { label: 'result', script: { settings_get: { ok: { ui_language: lang } }, ...script } });

  test('the listener is in place before settings_get, and an early result is re-rendered in the language', async () => {
    const p = await openResult('en-US', { settings_get: { hold: true } });
    await waitCall(p, 'settings_get');
    const order = (await calls(p)).map((c) => (c.command === 'listen' ? `listen ${c.args.event}` : c.command));
    assert.deepEqual(order, ['listen result-init', 'settings_get']);
    await emit(p, 'result-init', { text: 'line 1\n<b>line 2</b>', pasted: true });
    assert.equal(await p.inputValue('#result-text'), 'line 1\n<b>line 2</b>');
    assert.equal(await p.textContent('#result-state'), '已输入到光标处');
    await release(p, 'settings_get', { ok: { ui_language: 'en-US' } });
    await until(p, () => document.getElementById('result-state').textContent === 'Pasted at cursor');
    assert.equal(await p.textContent('#result-title'), 'Kestrune QEL · Recognition result');
    assert.equal(await p.title(), 'Kestrune QEL · Recognition result');
    assert.equal(await p.textContent('#btn-copy'), 'Copy');
    assert.equal(await p.textContent('#btn-close'), 'Close');
    assert.equal(await p.getAttribute('html', 'lang'), 'en-US');
    await p.close();
  });

  test('before any result the status reads copied; a second result replaces text and status', async () => {
    const p = await openResult('de-DE');
    await until(p, () => document.documentElement.lang === 'de-DE');
    assert.equal(await p.textContent('#result-state'), 'In die Zwischenablage kopiert');
    await emit(p, 'result-init', { text: 'one', pasted: true });
    await emit(p, 'result-init', { text: 'two', pasted: false });
    assert.equal(await p.inputValue('#result-text'), 'two');
    assert.equal(await p.textContent('#result-state'), 'In die Zwischenablage kopiert');
    await p.close();
  });

  test('settings_get failing keeps the Chinese texts, and results still show', async () => {
    const p = await openResult('en-US', { settings_get: { err: 'x' } });
    await waitCall(p, 'settings_get');
    await emit(p, 'result-init', { text: 'abc', pasted: false });
    assert.equal(await p.textContent('#result-state'), '已复制到剪贴板');
    assert.equal(await p.textContent('#btn-copy'), '复制');
    await p.close();
  });

  const copies = [
    [true, 'Pasted at cursor'],
    [false, 'Copied to clipboard'],
  ];
  for (const [typed, status] of copies) {
    test(`copy sends the edited text; result_copy answering ${typed}`, async () => {
      const p = await openResult('en-US', { result_copy: { ok: typed } });
      await until(p, () => document.documentElement.lang === 'en-US');
      await emit(p, 'result-init', { text: 'orig', pasted: !typed });
      await p.fill('#result-text', 'edited text');
      await p.click('#btn-copy');
      await waitCall(p, 'result_copy');
      assert.deepEqual((await calls(p, 'result_copy'))[0].args, { text: 'edited text' });
      await until(p, () => document.getElementById('btn-copy').textContent === 'Copied');
      assert.equal(await p.textContent('#result-state'), status);
      await p.close();
    });
  }

  test('two clicks 1 s apart: the caption comes back 1.5 s after the first', async () => {
    const p = await openResult('en-US', { result_copy: { ok: false } });
    await until(p, () => document.documentElement.lang === 'en-US');
    await p.click('#btn-copy');
    await until(p, () => document.getElementById('btn-copy').textContent === 'Copied');
    await p.clock.runFor(1000);
    await p.click('#btn-copy');
    await waitCall(p, 'result_copy', 2);
    await p.clock.runFor(499);
    assert.equal(await p.textContent('#btn-copy'), 'Copied');
    await p.clock.runFor(1);
    assert.equal(await p.textContent('#btn-copy'), 'Copy');
    await p.close();
  });

  test('a failed copy says so and leaves the caption', async () => {
    const p = await openResult('en-US', { result_copy: { err: 'clipboard' } });
    await until(p, () => document.documentElement.lang === 'en-US');
    await p.click('#btn-copy');
    await until(p, () => document.getElementById('result-state').textContent === 'Copy failed');
    assert.equal(await p.textContent('#btn-copy'), 'Copy');
    await p.close();
  });

  test('both close buttons close the "result" window, a failure ignored', async () => {
    const p = await openResult('en-US', { close_window: { err: 'gone' } });
    await p.click('#btn-close');
    await p.click('#btn-win-close');
    await waitCall(p, 'close_window', 2);
    assert.deepEqual((await calls(p, 'close_window')).map((c) => c.args), [{ label: 'result' }, { label: 'result' }]);
    await p.close();
  });
});

describe('toast page', () => {
  test('notices at 0 s and 1 s close the window at 3.2 s, showing the second text', async () => {
    const p = await b.open('toast.html', { label: 'toast' });
    await waitCall(p, 'listen');
    assert.equal(await p.textContent('#toast-msg'), '已复制到剪贴板');
    await emit(p, 'toast-msg', { text: 'first' });
    await p.clock.runFor(1000);
    await emit(p, 'toast-msg', { text: '<i>second</i>' });
    assert.equal(await p.textContent('#toast-msg'), '<i>second</i>');
    await p.clock.runFor(2199);
    assert.deepEqual(await calls(p, 'window.close'), []);
    await p.clock.runFor(1);
    await waitCall(p, 'window.close');
    assert.equal(await p.textContent('#toast-msg'), '<i>second</i>');
    await p.clock.runFor(5000);
    assert.equal((await calls(p, 'window.close')).length, 1);
    await emit(p, 'toast-msg', { text: 'again' });
    await p.clock.runFor(2200);
    await waitCall(p, 'window.close', 2);
    await p.close();
  });
});

describe('recording page', () => {
  // The style keeps the value as written, less a trailing ".0".
  const heights = (p) => p.$$eval('.rec-bars span', (bars) => bars.map((s) => s.style.height));
  const px = (hs) => hs.map((h) => `${Number(h.toFixed(1))}px`);
  const open = () => b.open('recording.html', { label: 'recording' });

  const levels = [
    [1.7, px([15, 21, 24, 21, 15])],
    [1, px([15, 21, 24, 21, 15])],
    [-0.3, px([4, 4, 4, 4, 4])],
    [0, px([4, 4, 4, 4, 4])],
    [0.5, px([9.5, 12.5, 14, 12.5, 9.5])],
    [0.123, px([5.4, 6.1, 6.5, 6.1, 5.4])],
  ];
  for (const [level, want] of levels) {
    test(`level ${level}`, async () => {
      const p = await open();
      await waitCall(p, 'listen');
      await emit(p, 'recording-level', level);
      await p.clock.runFor(60);
      assert.deepEqual(await heights(p), want);
      assert.equal(await p.$$eval('.rec-bars span', (s) => s.length), 5);
      await p.close();
    });
  }

  const wave = (tMs) =>
    px([0.55, 0.85, 1, 0.85, 0.55].map((w, i) => 4 + (Math.sin(4 * (tMs / 1000) + 0.9 * i) * 0.5 + 0.5) * 8 * w));

  test('the wave runs before any level, the live level holds for 300 ms, then the wave returns', async () => {
    const p = await open();
    await waitCall(p, 'listen');
    await p.clock.runFor(60);
    const t0 = await p.evaluate(() => performance.now());
    assert.deepEqual(await heights(p), wave(t0));
    // Ticks fall on multiples of 60 ms from the start; land a level 60 ms before a tick.
    await emit(p, 'recording-level', 1);
    await p.clock.runFor(300); // five ticks, the last one exactly 300 ms after the level
    assert.deepEqual(await heights(p), px([15, 21, 24, 21, 15]));
    await p.clock.runFor(60);
    const t1 = await p.evaluate(() => performance.now());
    assert.deepEqual(await heights(p), wave(t1));
    await p.close();
  });
});
