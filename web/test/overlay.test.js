import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, until, calls, waitCall, release, emit } from '../testkit/browser.js';

const viewport = { width: 800, height: 600 };
const frames = { 1: [800, 600], 1.25: [1000, 750], 1.5: [1200, 900] };
const initReply = (scale, mode, lang, generation = 1) => {
  const [width, height] = frames[scale];
  return { frame: `/capture/overlay-1/${width}x${height}`, width, height, generation, mode, primary: true, ui_language: lang };
};

// The program opens a selection on the page kept ready.
const arm = async (p, generation = 1) => {
  await until(p, () => (window.__test.handlers['overlay-arm'] ?? []).length > 0);
  await emit(p, 'overlay-arm', { generation });
};

let b;
before(async () => {
  b = await startBrowser();
});
after(async () => {
  await b.close();
  assert.deepEqual(b.errors, []);
});

async function openOverlay({ scale = 1.5, mode = 'screenshot', lang = 'zh-CN', script = {}, waitReady = true } = {}) {
  const p = await b.open('overlay.html', {
    label: 'overlay-1',
    viewport,
    script: {
      overlay_init: { ok: initReply(scale, mode, lang) },
      ...script,
    },
  });
  await arm(p);
  if (waitReady) {
    await waitCall(p, 'overlay_init');
    await until(p, () => document.getElementById('cancel').textContent !== '取消 (Esc)' || document.documentElement.lang !== 'zh-CN' || document.getElementById('hint').textContent !== '正在准备截图…');
    await p.clock.runFor(50);
    await waitCall(p, 'overlay_ready');
  }
  return p;
}

const drag = async (p, [ax, ay], [bx, by]) => {
  await p.mouse.move(ax, ay);
  await p.mouse.down();
  await p.mouse.move((ax + bx) / 2, (ay + by) / 2);
  await p.mouse.move(bx, by);
  await p.mouse.up();
};

// Synthetic pointer events carry fractional CSS pixels.
const firePointer = (p, type, x, y, button = 0) =>
  p.evaluate(([t, cx, cy, btn]) => {
    window.dispatchEvent(new PointerEvent(t, { clientX: cx, clientY: cy, button: btn, pointerId: 7, bubbles: true }));
  }, [type, x, y, button]);

const visible = (p, sel) => p.$eval(sel, (el) => !el.classList.contains('hidden'));
const submits = async (p) => (await calls(p, 'overlay_submit')).map((c) => c.args);

describe('overlay start', () => {
  const cases = [
    ['ocr', 'zh-CN', '拖选要识别的区域 · 松开确认 · Esc/右键取消', '取消 (Esc)'],
    ['screenshot', 'en-US', 'Select a region · Release to confirm · Esc/right-click to cancel', 'Cancel (Esc)'],
    ['scroll_ocr', 'en-US', 'Select a region · Release to confirm · Esc/right-click to cancel', 'Cancel (Esc)'],
    ['ocr', 'de-DE', 'Zu erkennenden Text auswählen · Loslassen zum Bestätigen · Esc/Rechtsklick zum Abbrechen', 'Abbrechen (Esc)'],
    ['ocr', 'xx', '拖选要识别的区域 · 松开确认 · Esc/右键取消', '取消 (Esc)'],
  ];
  for (const [mode, lang, hint, cancel] of cases) {
    test(`mode ${mode} in ${lang}`, async () => {
      const p = await openOverlay({ mode, lang });
      assert.equal(await p.textContent('#hint'), hint);
      assert.equal(await p.textContent('#cancel'), cancel);
      assert.equal(await p.getAttribute('html', 'lang'), lang === 'xx' ? 'zh-CN' : lang);
      assert.deepEqual((await calls(p, 'overlay_init'))[0].args, { label: 'overlay-1' });
      assert.deepEqual((await calls(p, 'overlay_ready'))[0].args, { label: 'overlay-1', generation: 1 });
      await p.close();
    });
  }

  test('overlay_ready comes once the texts are set, overlay_painted two frames after it', async () => {
    const p = await openOverlay({ waitReady: false });
    await waitCall(p, 'overlay_ready');
    assert.ok((await p.textContent('#hint')).startsWith('拖选'));
    assert.deepEqual(await calls(p, 'overlay_painted'), []);
    await p.clock.runFor(50);
    await waitCall(p, 'overlay_painted');
    assert.deepEqual((await calls(p, 'overlay_painted'))[0].args, { label: 'overlay-1', generation: 1 });
    await p.close();
  });

  const failures = [
    ['overlay_init fails', { overlay_init: { err: 'capture expired' } }],
    ['overlay_ready fails', { overlay_ready: { err: 'window not found' } }],
  ];
  for (const [name, script] of failures) {
    test(`${name}: the capture is dismissed and a console line written`, async () => {
      const p = await openOverlay({ script, waitReady: false });
      await p.clock.runFor(50);
      await waitCall(p, 'overlay_dismiss');
      for (let i = 0; i < 100 && !p.consoleErrors.length; i++) await new Promise((r) => setTimeout(r, 10));
      assert.ok(p.consoleErrors.some((l) => l.startsWith('overlay initialization failed')), p.consoleErrors.join('\n'));
      await p.close();
    });
  }

  test('overlay_painted fails: the capture is dismissed', async () => {
    const p = await openOverlay({ script: { overlay_painted: { err: 'capture expired' } } });
    await p.clock.runFor(50);
    await waitCall(p, 'overlay_dismiss');
    await p.close();
  });

  test('no drag starts before the texts are set', async () => {
    const p = await openOverlay({ script: { overlay_init: { hold: true } }, waitReady: false });
    await waitCall(p, 'overlay_init');
    await drag(p, [100, 100], [300, 300]);
    assert.equal(await visible(p, '#rect'), false);
    assert.deepEqual(await submits(p), []);
    await p.close();
  });
});

describe('overlay selection', () => {
  const cases = [
    // scale, from, to, size tag, rect sent (null: nothing)
    [1.5, [100, 100], [300, 200], '300 × 150', { x: 150, y: 150, w: 300, h: 150 }],
    [1.5, [300, 200], [100, 100], '300 × 150', { x: 150, y: 150, w: 300, h: 150 }],
    [1, [10, 10], [14, 14], '4 × 4', { x: 10, y: 10, w: 4, h: 4 }],
    [1, [10, 10], [13, 60], '3 × 50', null],
    [1, [50, 50], [50, 50], '0 × 0', null],
    [1.5, [700, 500], [1000, 900], '150 × 150', { x: 1050, y: 750, w: 150, h: 150 }],
    [1.5, [100, 100], [-50, -40], '150 × 150', { x: 0, y: 0, w: 150, h: 150 }],
  ];
  for (const [scale, from, to, tag, want] of cases) {
    test(`scale ${scale}: ${from} → ${to}`, async () => {
      const p = await openOverlay({ scale });
      await p.mouse.move(...from);
      await p.mouse.down();
      await p.mouse.move(...to);
      assert.equal(await p.textContent('#size-tag'), tag);
      assert.equal(await visible(p, '#rect'), true);
      await p.mouse.up();
      if (want) {
        await waitCall(p, 'overlay_submit');
        assert.deepEqual(await submits(p), [{ label: 'overlay-1', rect: want }]);
        assert.equal(await p.textContent('#hint'), '正在处理选区…');
        assert.equal(await visible(p, '#rect'), true);
      } else {
        assert.equal(await visible(p, '#rect'), false);
        assert.equal(await visible(p, '#size-tag'), false);
        assert.deepEqual(await submits(p), []);
      }
      await p.close();
    });
  }

  test('scale 1.25: each edge is rounded half up on its own', async () => {
    const p = await openOverlay({ scale: 1.25 });
    await firePointer(p, 'pointerdown', 10.2, 40);
    await firePointer(p, 'pointermove', 110.2, 80);
    assert.equal(await p.textContent('#size-tag'), '125 × 50');
    await firePointer(p, 'pointerup', 110.2, 80);
    await waitCall(p, 'overlay_submit');
    assert.deepEqual(await submits(p), [{ label: 'overlay-1', rect: { x: 13, y: 50, w: 125, h: 50 } }]);
    await p.close();
  });

  test('the rectangle and its size tag follow the drag; the tag sits 24 px above, pinned at the top', async () => {
    const p = await openOverlay({ scale: 1 });
    await p.mouse.move(200, 100);
    await p.mouse.down();
    await p.mouse.move(150, 300);
    const box = await p.$eval('#rect', (e) => [e.style.left, e.style.top, e.style.width, e.style.height]);
    assert.deepEqual(box, ['150px', '100px', '50px', '200px']);
    assert.deepEqual(await p.$eval('#size-tag', (e) => [e.style.left, e.style.top]), ['150px', '76px']);
    await p.mouse.move(300, 10);
    assert.equal(await p.$eval('#size-tag', (e) => e.style.top), '0px');
    await p.mouse.up();
    await p.close();
  });

  test('a failed submission returns to idle with the error, and a new drag sends again', async () => {
    const p = await openOverlay({ lang: 'en-US', scale: 1, script: { overlay_submit: { hold: true } } });
    await drag(p, [100, 100], [200, 200]);
    await waitCall(p, 'overlay_submit');
    // While the submission is pending no second selection starts.
    await drag(p, [300, 300], [400, 400]);
    assert.equal((await submits(p)).length, 1);
    await release(p, 'overlay_submit', { err: 'capture expired' });
    await until(p, () => document.getElementById('hint').textContent.includes('capture expired'));
    assert.equal(await p.textContent('#hint'), 'Selection failed. Drag again or cancel. capture expired');
    assert.equal(await visible(p, '#rect'), false);
    assert.equal(await visible(p, '#size-tag'), false);
    await drag(p, [10, 20], [60, 80]);
    await waitCall(p, 'overlay_submit', 2);
    assert.deepEqual((await submits(p))[1].rect, { x: 10, y: 20, w: 50, h: 60 });
    await p.close();
  });

  test('a right-button press neither starts nor ends a drag; a press on cancel starts none', async () => {
    const p = await openOverlay({ scale: 1, script: { overlay_dismiss: { hold: true } } });
    await firePointer(p, 'pointerdown', 100, 100, 2);
    assert.equal(await visible(p, '#rect'), false);
    await firePointer(p, 'pointerdown', 100, 100);
    await firePointer(p, 'pointermove', 200, 200);
    await firePointer(p, 'pointerup', 200, 200, 2);
    assert.deepEqual(await submits(p), []);
    assert.equal(await visible(p, '#rect'), true);
    await firePointer(p, 'pointercancel', 200, 200);
    assert.equal(await visible(p, '#rect'), false);
    await firePointer(p, 'pointerup', 200, 200);
    assert.deepEqual(await submits(p), []);
    await p.click('#cancel');
    assert.equal(await visible(p, '#rect'), false);
    await waitCall(p, 'overlay_dismiss');
    await p.close();
  });
});

describe('overlay cancel', () => {
  const inputs = [
    ['Esc', (p) => p.keyboard.press('Escape')],
    ['a right click', (p) => p.mouse.click(400, 300, { button: 'right' })],
    ['the cancel button', (p) => p.click('#cancel')],
  ];
  for (const [name, input] of inputs) {
    test(`${name} dismisses the capture`, async () => {
      const p = await openOverlay();
      await input(p);
      await waitCall(p, 'overlay_dismiss');
      assert.deepEqual((await calls(p, 'overlay_dismiss'))[0].args, { generation: 1 });
      await p.close();
    });
  }

  test('a right click during a drag, and while a submission is pending, cancels', async () => {
    const p = await openOverlay({ scale: 1, script: { overlay_submit: { hold: true } } });
    await p.mouse.move(100, 100);
    await p.mouse.down();
    await p.mouse.move(200, 200);
    await p.mouse.click(200, 200, { button: 'right' });
    await waitCall(p, 'overlay_dismiss');
    await p.mouse.up();
    await waitCall(p, 'overlay_submit');
    await p.keyboard.press('Escape');
    await waitCall(p, 'overlay_dismiss', 2);
    await p.close();
  });

  test('a failing dismiss says so in the hint', async () => {
    const p = await openOverlay({ lang: 'fr-FR', script: { overlay_dismiss: { err: 'no overlay' } } });
    await p.keyboard.press('Escape');
    await until(p, () => document.getElementById('hint').textContent.includes('no overlay'));
    assert.equal(await p.textContent('#hint'), 'Annulation impossible. Appuyez sur Alt+F4. no overlay');
    await p.close();
  });

  test('a dismiss works before the overlay is ready', async () => {
    const p = await openOverlay({ script: { overlay_init: { hold: true } }, waitReady: false });
    await waitCall(p, 'overlay_init');
    await p.keyboard.press('Escape');
    await waitCall(p, 'overlay_dismiss');
    await p.close();
  });
});

describe('overlay kept ready', () => {
  test('before a selection and once parked it takes no input; a new selection works again', async () => {
    const p = await b.open('overlay.html', {
      label: 'overlay-1',
      viewport,
      script: { overlay_init: { ok: initReply(1, 'screenshot', 'en-US', 4) } },
    });
    await until(p, () => (window.__test.handlers['overlay-park'] ?? []).length > 0);
    await p.keyboard.press('Escape');
    await drag(p, [10, 10], [100, 100]);
    assert.deepEqual(await calls(p, 'overlay_dismiss'), []);
    assert.deepEqual(await calls(p, 'overlay_init'), []);

    await arm(p, 4);
    await waitCall(p, 'overlay_ready');
    // Parked before its page was drawn again: it never asks to show that page.
    await emit(p, 'overlay-park', {});
    await p.clock.runFor(50);
    assert.deepEqual(await calls(p, 'overlay_painted'), []);
    assert.equal(await p.textContent('#hint'), '正在准备截图…');
    await p.keyboard.press('Escape');
    await drag(p, [10, 10], [100, 100]);
    assert.deepEqual(await calls(p, 'overlay_dismiss'), []);
    assert.deepEqual(await submits(p), []);

    await arm(p, 4);
    await waitCall(p, 'overlay_ready', 2);
    await drag(p, [10, 20], [60, 80]);
    await waitCall(p, 'overlay_submit');
    assert.deepEqual((await submits(p))[0].rect, { x: 10, y: 20, w: 50, h: 60 });
    await p.close();
  });

  test('a park while the frame is on its way: the late arm never asks to be shown', async () => {
    const p = await b.open('overlay.html', {
      label: 'overlay-1',
      viewport,
      script: { overlay_init: { hold: true } },
    });
    await arm(p);
    await waitCall(p, 'overlay_init');
    await emit(p, 'overlay-park', {});
    await release(p, 'overlay_init', { ok: initReply(1, 'screenshot', 'en-US') });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await calls(p, 'overlay_ready'), []);
    assert.deepEqual(await calls(p, 'overlay_dismiss'), []);
    await p.close();
  });
});
