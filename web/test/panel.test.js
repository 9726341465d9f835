import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, until, calls, waitCall, emit, release, isHidden } from '../testkit/browser.js';

const hotkeys = {
  dictate: 'Alt+D',
  screenshot: 'Alt+S',
  ocr: 'Alt+O',
  scroll_screenshot: 'Alt+Shift+S',
  scroll_ocr: 'Alt+Shift+O',
};

const settingsOf = (over = {}) => ({
  zoh_base_url: 'https://account.example',
  zoh_email: 'old@example.com',
  dictation_language: null,
  ui_language: 'zh-CN',
  hotkeys: { ...hotkeys },
  auto_paste: true,
  show_panel_on_start: false,
  voice_base_url: 'https://voice.example/v1',
  voice_model: 'Systran/faster-whisper-small',
  voice_prompt: 'QEL, Kestrune',
  auto_start: false,
  ocr_engine: 'auto',
  global_mouse_gestures: { scroll_screenshot: false, scroll_ocr: false },
  ...over,
});

let b;
before(async () => {
  b = await startBrowser();
});
after(async () => {
  await b.close();
  assert.deepEqual(b.errors, []);
});

async function openPanel({ settings = settingsOf(), status = { signedIn: false, email: null, expiresAt: null }, script = {} } = {}) {
  const p = await b.open('index.html', {
    script: {
      settings_get: { ok: settings },
      platform_status: { ok: status },
      dictation_available: { ok: true },
      dictation_result_get: { ok: null },
      latest_screenshot: { ok: null },
      ...script,
    },
  });
  await waitCall(p, 'latest_screenshot');
  if (!script.settings_get?.err && !script.settings_get?.hold) {
    await until(p, () => document.getElementById('hk-dictate').value !== '');
  }
  return p;
}

const setScript = (p, command, outcome) =>
  p.evaluate(([c, o]) => {
    window.__test.script[c] = o;
  }, [command, outcome]);

const toastText = async (p) => ((await isHidden(p, '#toast')) ? null : p.textContent('#toast'));

describe('panel languages', () => {
  test('before the first load the markup shows the zh-CN trigger labels', async () => {
    const p = await openPanel({ script: { settings_get: { hold: true } } });
    assert.equal(await p.textContent('#key-dictate'), '中键双击 · Alt+D');
    assert.equal(await p.textContent('#key-scroll-ocr'), 'Alt+Shift+O');
    assert.equal(await p.getAttribute('html', 'lang'), 'zh-CN');
    await p.close();
  });

  const cases = [
    // lang, dictate label, scroll-ocr action name (zh fall-back outside zh/en), save caption, title
    ['en-US', 'Middle double-click · Alt+D', 'Scrolling OCR', 'Save', 'Latest screenshot'],
    ['fr-FR', 'Double-clic molette · Alt+D', '滚动 OCR', 'Enregistrer', '最近截图'],
    ['ja-JP', '中ボタンをダブルクリック · Alt+D', '滚动 OCR', '保存', '最近截图'],
    ['es-ES', 'Doble clic central · Alt+D', '滚动 OCR', 'Guardar', '最近截图'],
    ['de-DE', 'Mittelklick doppelt · Alt+D', '滚动 OCR', 'Speichern', '最近截图'],
    ['zh-CN', '中键双击 · Alt+D', '滚动 OCR', '保存', '最近截图'],
    ['en-us', '中键双击 · Alt+D', '滚动 OCR', '保存', '最近截图'],
  ];
  for (const [lang, dictate, scrollOcr, save, shotHeading] of cases) {
    test(`ui_language ${lang}`, async () => {
      const p = await openPanel({ settings: settingsOf({ ui_language: lang }) });
      assert.equal(await p.textContent('#key-dictate'), dictate);
      assert.equal(await p.textContent('#key-scroll-ocr'), 'Alt+Shift+O');
      assert.equal(await p.textContent('#btn-scroll-ocr .action-name'), scrollOcr);
      assert.equal(await p.textContent('#btn-save'), save);
      assert.equal(await p.textContent('#latest-shot-card h2'), shotHeading);
      const want = lang === 'en-us' ? 'zh-CN' : lang;
      assert.equal(await p.getAttribute('html', 'lang'), want);
      assert.equal(await p.inputValue('#ui-language'), want);
      assert.equal(await p.title(), 'Kestrune QEL');
      await p.close();
    });
  }

  test('the loaded accelerators reach the trigger labels, the scroll ones bare', async () => {
    const hk = { dictate: 'Ctrl+1', screenshot: 'Ctrl+2', ocr: 'Ctrl+3', scroll_screenshot: 'Ctrl+4', scroll_ocr: 'Ctrl+5' };
    const p = await openPanel({ settings: settingsOf({ ui_language: 'en-US', hotkeys: hk }) });
    assert.equal(await p.textContent('#key-screenshot'), 'Right double-click · Ctrl+2');
    assert.equal(await p.textContent('#key-ocr'), 'Left double-click · Ctrl+3');
    assert.equal(await p.textContent('#key-scroll-screenshot'), 'Ctrl+4');
    assert.equal(await p.textContent('#key-scroll-ocr'), 'Ctrl+5');
    await p.close();
  });

  const accounts = [
    ['signed in with an e-mail', { signedIn: true, email: 'a@b.example', expiresAt: null }, 'a@b.example', 'a@b.example'],
    ['signed in without an e-mail', { signedIn: true, email: null, expiresAt: null }, '已登录 · 云端语音', 'Signed in · cloud voice'],
    ['signed out', { signedIn: false, email: null, expiresAt: null }, '未登录', 'Signed out'],
  ];
  for (const [name, status, zh, en] of accounts) {
    test(`changing the language select translates at once and saves nothing (${name})`, async () => {
      const p = await openPanel({ status });
      await until(p, (want) => document.getElementById('btn-account').textContent === want, zh);
      await p.selectOption('#ui-language', 'en-US');
      assert.equal(await p.textContent('#btn-account'), en);
      assert.equal(await p.textContent('#btn-ocr .action-name'), 'Region OCR');
      assert.equal(await p.textContent('#key-ocr'), 'Left double-click · Alt+O');
      assert.equal(await p.getAttribute('#ui-language', 'aria-label'), 'Interface language');
      assert.equal(await p.getAttribute('html', 'lang'), 'en-US');
      assert.deepEqual(await calls(p, 'settings_save'), []);
      await p.close();
    });
  }
});

describe('panel settings save', () => {
  const cases = [
    {
      name: 'unchanged form keeps every key as loaded, show_panel_on_start included',
      loaded: settingsOf(),
      fill: {},
      want: settingsOf(),
    },
    {
      name: 'blank hotkeys take their defaults; blanks around an accelerator are dropped',
      loaded: settingsOf({ hotkeys: { dictate: 'Ctrl+D', screenshot: 'Ctrl+S', ocr: 'Ctrl+O', scroll_screenshot: 'X', scroll_ocr: 'Y' } }),
      fill: { '#hk-dictate': '', '#hk-screenshot': '  ', '#hk-ocr': '  Ctrl+Alt+O  ', '#hk-scroll-screenshot': '', '#hk-scroll-ocr': '' },
      want: settingsOf({ hotkeys: { ...hotkeys, ocr: 'Ctrl+Alt+O' } }),
    },
    {
      name: 'a speech language between blanks is written alone; only blanks write null',
      loaded: settingsOf({ dictation_language: 'de' }),
      fill: { '#dict-lang': '  en  ' },
      want: settingsOf({ dictation_language: 'en' }),
    },
    {
      name: 'a speech language of blanks is written as null',
      loaded: settingsOf({ dictation_language: 'de' }),
      fill: { '#dict-lang': '   ' },
      want: settingsOf({ dictation_language: null }),
    },
    {
      name: 'one gesture flag checks the box and Save writes both',
      loaded: settingsOf({ global_mouse_gestures: { scroll_screenshot: false, scroll_ocr: true } }),
      fill: {},
      want: settingsOf({ global_mouse_gestures: { scroll_screenshot: true, scroll_ocr: true } }),
    },
    {
      name: 'an unchecked gesture box writes both false; the boxes and the engine are read',
      loaded: settingsOf({ global_mouse_gestures: { scroll_screenshot: true, scroll_ocr: false }, show_panel_on_start: true }),
      fill: { '#mouse-gestures': false, '#auto-paste': false, '#auto-start': true, '#ocr-engine': 'native', '#ui-language': 'de-DE' },
      want: settingsOf({ global_mouse_gestures: { scroll_screenshot: false, scroll_ocr: false }, show_panel_on_start: true, auto_paste: false, auto_start: true, ocr_engine: 'native', ui_language: 'de-DE' }),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await openPanel({ settings: c.loaded });
      for (const [sel, v] of Object.entries(c.fill)) {
        if (typeof v === 'boolean') await p.setChecked(sel, v);
        else if (sel === '#ocr-engine' || sel === '#ui-language') await p.selectOption(sel, v);
        else await p.fill(sel, v);
      }
      await p.click('#btn-save');
      await waitCall(p, 'settings_save');
      const [save] = await calls(p, 'settings_save');
      assert.deepEqual(save.args, { settings: c.want });
      await waitCall(p, 'settings_get', 2);
      await until(p, () => !document.getElementById('toast').classList.contains('hidden'));
      assert.equal(await p.getAttribute('#toast', 'class'), 'toast info');
      await p.close();
    });
  }

  test('the saved record reloads and the success toast is in the saved language', async () => {
    const p = await openPanel();
    await setScript(p, 'settings_get', { ok: settingsOf({ ui_language: 'en-US' }) });
    await p.selectOption('#ui-language', 'en-US');
    await p.click('#btn-save');
    await until(p, () => document.getElementById('toast').textContent !== '');
    assert.equal(await toastText(p), 'Settings saved; shortcuts are active.');
    await p.close();
  });

  const outcomes = [
    ['save refused', { settings_save: { err: 'invalid args `settings` for command `settings_save`: x' } }, 'toast error', '保存失败：invalid args `settings` for command `settings_save`: x'],
    ['save stored, reading back failed', { settings_get: { err: 'lock poisoned' } }, 'toast info', '设置已保存，快捷键已生效'],
  ];
  for (const [name, script, cls, message] of outcomes) {
    test(`save outcome: ${name}`, async () => {
      const p = await openPanel();
      for (const [c, o] of Object.entries(script)) await setScript(p, c, o);
      await p.fill('#hk-ocr', 'Ctrl+O');
      await p.click('#btn-save');
      await until(p, () => document.getElementById('toast').textContent !== '');
      assert.equal(await p.getAttribute('#toast', 'class'), cls);
      assert.equal(await toastText(p), message);
      await p.close();
    });
  }

  test('reading back failed: the next save still carries what was saved', async () => {
    const p = await openPanel();
    await setScript(p, 'settings_get', { err: 'x' });
    await p.fill('#hk-ocr', 'Ctrl+O');
    await p.click('#btn-save');
    await waitCall(p, 'settings_get', 2);
    await until(p, () => document.getElementById('toast').textContent !== '');
    await p.clock.runFor(5000); // the toast covers the button
    await p.click('#btn-save');
    await waitCall(p, 'settings_save', 2);
    const saves = await calls(p, 'settings_save');
    assert.equal(saves[1].args.settings.hotkeys.ocr, 'Ctrl+O');
    assert.equal(await p.textContent('#key-ocr'), '左键双击 · Ctrl+O');
    assert.equal(saves[1].args.settings.show_panel_on_start, false);
    await p.close();
  });

  test('no settings loaded at start: an error toast, and Save starts from a fresh settings_get', async () => {
    const p = await openPanel({ script: { settings_get: { err: 'no state' } } });
    await until(p, () => document.getElementById('toast').textContent !== '');
    assert.equal(await toastText(p), '读取设置失败：no state');
    await p.clock.runFor(5000);
    await setScript(p, 'settings_get', { ok: settingsOf({ voice_prompt: 'fresh' }) });
    await p.click('#btn-save');
    await waitCall(p, 'settings_save');
    const [save] = await calls(p, 'settings_save');
    assert.equal(save.args.settings.voice_prompt, 'fresh');
    // The form was never filled: the blank hotkeys become the defaults.
    assert.deepEqual(save.args.settings.hotkeys, hotkeys);
    await p.close();
  });

  test('no settings loaded and the fresh read fails: the save is not sent', async () => {
    const p = await openPanel({ script: { settings_get: { err: 'no state' } } });
    await until(p, () => document.getElementById('toast').textContent !== '');
    await p.clock.runFor(5000);
    await p.click('#btn-save');
    await until(p, () => document.getElementById('toast').textContent.startsWith('保存失败'));
    assert.equal(await toastText(p), '保存失败：no state');
    assert.deepEqual(await calls(p, 'settings_save'), []);
    await p.close();
  });
});

describe('panel dictation bar', () => {
  test('recording in en-US: translated detail, then the seconds since the state event', async () => {
    const p = await openPanel({ settings: settingsOf({ ui_language: 'en-US' }) });
    assert.equal(await isHidden(p, '#dictation-bar'), true);
    await emit(p, 'dictation-state', { phase: 'recording', detail: '正在录音，再按一次结束' });
    assert.equal(await isHidden(p, '#dictation-bar'), false);
    assert.equal(await p.textContent('#dictation-text'), 'Recording. Press again to stop.');
    await p.clock.runFor(1000);
    assert.equal(await p.textContent('#dictation-text'), 'Recording. Press again to stop. · 1s');
    await p.clock.runFor(500);
    await emit(p, 'dictation-partial', { text: 'hello <b>there</b>' });
    assert.equal(await p.textContent('#dictation-text'), 'hello <b>there</b>');
    await p.clock.runFor(500);
    assert.equal(await p.textContent('#dictation-text'), 'hello <b>there</b> · 2s');
    assert.equal(await p.$$eval('#dictation-text *', (els) => els.length), 0);
    await p.close();
  });

  test('a new recording state restarts the count; idle hides the bar and forgets the partial', async () => {
    const p = await openPanel({ settings: settingsOf({ ui_language: 'en-US' }) });
    await emit(p, 'dictation-state', { phase: 'recording', detail: '' });
    await emit(p, 'dictation-partial', { text: 'old words' });
    await p.clock.runFor(3000);
    assert.equal(await p.textContent('#dictation-text'), 'old words · 3s');
    await emit(p, 'dictation-state', { phase: 'idle', detail: '就绪' });
    assert.equal(await isHidden(p, '#dictation-bar'), true);
    await p.clock.runFor(2000);
    await emit(p, 'dictation-state', { phase: 'recording', detail: '' });
    assert.equal(await p.textContent('#dictation-text'), 'Recording…');
    await p.clock.runFor(1000);
    assert.equal(await p.textContent('#dictation-text'), 'Recording… · 1s');
    await p.close();
  });

  const cases = [
    ['en-US', 'processing', '', 'Transcribing…'],
    ['de-DE', 'processing', '', '识别中…'],
    ['de-DE', 'recording', '', '正在录音…'],
    ['ja-JP', 'processing', '识别中…', '文字起こし中…'],
    ['en-US', 'recording', '检测到语音…', '检测到语音…'],
    ['fr-FR', 'recording', '检测到语音…', '检测到语音…'],
    ['zh-CN', 'recording', '<img src=x>', '<img src=x>'],
  ];
  for (const [lang, phase, detail, want] of cases) {
    test(`${phase} "${detail}" in ${lang} shows "${want}"`, async () => {
      const p = await openPanel({ settings: settingsOf({ ui_language: lang }) });
      await emit(p, 'dictation-state', { phase, detail });
      assert.equal(await p.textContent('#dictation-text'), want);
      await p.clock.runFor(5000);
      const after = await p.textContent('#dictation-text');
      assert.equal(after, phase === 'recording' ? `${want} · 5s` : want);
      await p.close();
    });
  }

  test('cancel sends dictate_cancel; its failure is an action failure toast', async () => {
    const p = await openPanel({ script: { dictate_cancel: { err: 'nothing to cancel' } } });
    await emit(p, 'dictation-state', { phase: 'recording', detail: '' });
    await p.click('#btn-cancel-dictate');
    await until(p, () => document.getElementById('toast').textContent !== '');
    assert.equal(await toastText(p), '取消失败：nothing to cancel');
    await p.close();
  });
});

describe('panel result and screenshot cards', () => {
  const results = [
    [{ text: 'typed', pasted: true, copied: true }, '已尝试粘贴到录音结束时的活动应用；原文保留在此处。'],
    [{ text: 'copied', pasted: false, copied: true }, '已复制到剪贴板；原文保留在此处。'],
    [{ text: '<b>x</b>', pasted: false, copied: false }, '自动输入和剪贴板复制失败；原文保留在此处，可重试复制。'],
  ];
  for (const [r, status] of results) {
    test(`result ${JSON.stringify(r)}`, async () => {
      const p = await openPanel();
      assert.equal(await isHidden(p, '#dictation-result-card'), true);
      await emit(p, 'dictation-result', r);
      assert.equal(await isHidden(p, '#dictation-result-card'), false);
      assert.equal(await p.inputValue('#dictation-result-text'), r.text);
      assert.equal(await p.textContent('#dictation-result-status'), status);
      await p.close();
    });
  }

  test('the result of dictation_result_get shows at load and again at focus; copy sends the field text', async () => {
    const p = await openPanel({
      settings: settingsOf({ ui_language: 'en-US' }),
      script: { dictation_result_get: { ok: { text: 'first', pasted: false, copied: false } } },
    });
    await until(p, () => document.getElementById('dictation-result-text').value === 'first');
    await setScript(p, 'dictation_result_get', { ok: { text: 'second', pasted: false, copied: true } });
    await p.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(p, () => document.getElementById('dictation-result-text').value === 'second');
    await waitCall(p, 'latest_screenshot', 2);
    await p.click('#btn-copy-dictation');
    await waitCall(p, 'dictation_result_copy');
    assert.deepEqual((await calls(p, 'dictation_result_copy'))[0].args, { text: 'second' });
    await until(p, () => document.getElementById('dictation-result-status').textContent.startsWith('Copied'));
    await p.close();
  });

  test('a failed copy of the result is an error toast', async () => {
    const p = await openPanel({ script: { dictation_result_copy: { err: 'clipboard busy' } } });
    await emit(p, 'dictation-result', { text: 't', pasted: true, copied: true });
    await p.click('#btn-copy-dictation');
    await until(p, () => document.getElementById('toast').textContent !== '');
    assert.equal(await toastText(p), '复制转写结果失败：clipboard busy');
    await p.close();
  });

  const png1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

  test('the latest screenshot shows with its size, then a null reply hides it again', async () => {
    const p = await openPanel({ script: { latest_screenshot: { ok: { png: png1x1, width: 1920, height: 1080 } } } });
    await until(p, () => !document.getElementById('latest-shot-card').classList.contains('hidden'));
    assert.equal(await p.textContent('#latest-shot-meta'), '1920 × 1080 px');
    assert.equal(await p.getAttribute('#latest-shot-img', 'src'), `data:image/png;base64,${png1x1}`);
    await setScript(p, 'latest_screenshot', { ok: null });
    await emit(p, 'qel-toast', { level: 'info', message: '截图已复制到剪贴板' });
    await until(p, () => document.getElementById('latest-shot-card').classList.contains('hidden'));
    assert.equal(await p.getAttribute('#latest-shot-img', 'src'), null);
    await p.close();
  });

  test('saving the screenshot disables its button until the answer; success and failure toasts', async () => {
    const p = await openPanel({
      settings: settingsOf({ ui_language: 'en-US' }),
      script: { latest_screenshot: { ok: { png: png1x1, width: 1, height: 1 } }, save_latest_screenshot: { hold: true } },
    });
    await until(p, () => !document.getElementById('latest-shot-card').classList.contains('hidden'));
    await p.click('#btn-save-shot');
    await waitCall(p, 'save_latest_screenshot');
    assert.equal(await p.$eval('#btn-save-shot', (e) => e.disabled), true);
    await release(p, 'save_latest_screenshot', { ok: '/home/u/Pictures/QEL/shot.png' });
    await until(p, () => !document.getElementById('btn-save-shot').disabled);
    assert.equal(await toastText(p), 'Saved to: /home/u/Pictures/QEL/shot.png');
    await p.click('#btn-save-shot');
    await waitCall(p, 'save_latest_screenshot', 2);
    await release(p, 'save_latest_screenshot', { err: 'disk full' });
    await until(p, () => !document.getElementById('btn-save-shot').disabled);
    assert.equal(await toastText(p), '保存截图失败：disk full');
    await p.close();
  });

  test('failed reads at load are error toasts', async () => {
    const p = await openPanel({ script: { latest_screenshot: { err: 'e1' }, dictation_result_get: { err: 'e2' } } });
    await until(p, () => document.getElementById('toast').textContent !== '');
    assert.match(await toastText(p), /^(读取最近截图失败：e1|读取语音结果失败：e2)$/);
    await p.close();
  });
});

describe('panel actions, toasts and countdown', () => {
  test('each action button sends its command; the dictation button waits for dictation_available', async () => {
    const p = await openPanel({ script: { dictation_available: { hold: true } } });
    assert.equal(await p.$eval('#btn-dictate', (e) => e.disabled), true);
    await release(p, 'dictation_available', { ok: true });
    await until(p, () => !document.getElementById('btn-dictate').disabled);
    for (const id of ['#btn-dictate', '#btn-screenshot', '#btn-ocr', '#btn-scroll-screenshot', '#btn-scroll-ocr']) {
      await p.click(id);
    }
    await waitCall(p, 'start_capture', 4);
    assert.equal((await calls(p, 'dictate_toggle_from_panel')).length, 1);
    assert.deepEqual((await calls(p, 'start_capture')).map((c) => c.args), [
      { mode: 'screenshot' }, { mode: 'ocr' }, { mode: 'scroll_screenshot' }, { mode: 'scroll_ocr' },
    ]);
    await p.click('#btn-minimize');
    await p.click('#btn-hide');
    await waitCall(p, 'window.hide');
    assert.equal((await calls(p, 'window.minimize')).length, 1);
    await p.close();
  });

  const failures = [
    ['zh-CN', '#btn-scroll-ocr', 'start_capture', '滚动 OCR失败：busy'],
    ['en-US', '#btn-ocr', 'start_capture', 'Region OCR失败：busy'],
    ['en-US', '#btn-dictate', 'dictate_toggle_from_panel', 'Voice input失败：busy'],
  ];
  for (const [lang, id, command, message] of failures) {
    test(`a failing ${id} in ${lang} shows "${message}"`, async () => {
      const p = await openPanel({ settings: settingsOf({ ui_language: lang }), script: { [command]: { err: 'busy' } } });
      await until(p, () => !document.getElementById('btn-dictate').disabled);
      await p.click(id);
      await until(p, () => document.getElementById('toast').textContent !== '');
      assert.equal(await toastText(p), message);
      assert.equal(await p.getAttribute('#toast', 'class'), 'toast error');
      await p.close();
    });
  }

  const appToasts = [
    ['ja-JP', { level: 'warn', message: '语音暂不可用' }, '音声入力は利用できません', 'toast warn', false],
    ['zh-CN', { level: 'error', message: '截图失败：no monitor' }, '截图失败：no monitor', 'toast error', true],
    ['en-US', { level: 'info', message: '<img src=x onerror=alert(1)>' }, '<img src=x onerror=alert(1)>', 'toast info', false],
  ];
  for (const [lang, payload, shown, cls, refetch] of appToasts) {
    test(`app toast ${JSON.stringify(payload.message)} in ${lang}`, async () => {
      const p = await openPanel({ settings: settingsOf({ ui_language: lang }) });
      await emit(p, 'qel-toast', payload);
      assert.equal(await toastText(p), shown);
      assert.equal(await p.getAttribute('#toast', 'class'), cls);
      assert.equal(await p.$$eval('#toast *', (els) => els.length), 0);
      if (refetch) await waitCall(p, 'latest_screenshot', 2);
      else assert.equal((await calls(p, 'latest_screenshot')).length, 1);
      await p.close();
    });
  }

  test('a second toast 3 s after the first replaces it and stays 5 s from its own arrival', async () => {
    const p = await openPanel();
    await emit(p, 'qel-toast', { level: 'info', message: 'one' });
    await p.clock.runFor(3000);
    await emit(p, 'qel-toast', { level: 'error', message: 'two' });
    assert.equal(await toastText(p), 'two');
    await p.clock.runFor(4900);
    assert.equal(await toastText(p), 'two');
    await p.clock.runFor(100);
    assert.equal(await toastText(p), null);
    await p.close();
  });

  test('countdown: a positive count shows in the current language; 0 and -1 hide it', async () => {
    const p = await openPanel({ settings: settingsOf({ ui_language: 'en-US' }) });
    await emit(p, 'startup-countdown', { remaining: 3 });
    assert.equal(await isHidden(p, '#startup-countdown'), false);
    assert.equal(await p.textContent('#countdown-text'), 'Hiding to the tray in 3s');
    await emit(p, 'startup-countdown', { remaining: 0 });
    assert.equal(await isHidden(p, '#startup-countdown'), true);
    await emit(p, 'startup-countdown', { remaining: 2 });
    assert.equal(await p.textContent('#countdown-text'), 'Hiding to the tray in 2s');
    await emit(p, 'startup-countdown', { remaining: -1 });
    assert.equal(await isHidden(p, '#startup-countdown'), true);
    await p.close();
  });

  test('stay open hides the box at once and sends startup_cancel', async () => {
    const p = await openPanel({ script: { startup_cancel: { hold: true } } });
    await emit(p, 'startup-countdown', { remaining: 5 });
    assert.equal(await p.textContent('#countdown-text'), '5 秒后收起到托盘后台运行');
    await p.click('#btn-stay');
    assert.equal(await isHidden(p, '#startup-countdown'), true);
    await waitCall(p, 'startup_cancel');
    await p.close();
  });
});

describe('panel account and sign-in', () => {
  const openLogin = async (p) => {
    await p.click('#btn-account');
    await p.click('#btn-open-login');
    await waitCall(p, 'platform_sign_in');
    assert.equal(await p.$eval('#login-dialog', (d) => d.open), true);
  };
  const loginOpen = (p) => p.$eval('#login-dialog', (d) => d.open);
  const cancels = async (p) => (await calls(p, 'platform_sign_in_cancel')).length;

  test('Esc closes the login dialog and sends the cancel; the "cancelled" event then changes nothing', async () => {
    const p = await openPanel();
    await openLogin(p);
    await p.keyboard.press('Escape');
    await waitCall(p, 'platform_sign_in_cancel');
    assert.equal(await loginOpen(p), false);
    assert.equal(await p.$eval('#account-dialog', (d) => d.open), true);
    await emit(p, 'platform-auth', { phase: 'cancelled' });
    assert.equal(await cancels(p), 1);
    assert.equal(await toastText(p), null);
    await p.close();
  });

  const closers = [
    ['the × button', (p) => p.click('#btn-login-close')],
    ['a click on the backdrop', (p) => p.mouse.click(5, 5)],
  ];
  for (const [name, close] of closers) {
    test(`closing by ${name} sends the cancel`, async () => {
      const p = await openPanel();
      await openLogin(p);
      await close(p);
      await waitCall(p, 'platform_sign_in_cancel');
      assert.equal(await loginOpen(p), false);
      await p.close();
    });
  }

  // Which clicks close a dialog: those whose target is the dialog element itself, i.e. the veil
  // around the box and the box's own padding; a click on anything inside the box keeps it open.
  const at = (p, dialog, where) =>
    p.$eval(dialog, (d, where) => {
      const r = d.getBoundingClientRect();
      const pad = parseFloat(getComputedStyle(d).paddingTop);
      if (where === 'padding') return { x: r.left + r.width / 2, y: r.top + pad / 2 };
      if (where === 'padding corner') return { x: r.left + 4, y: r.bottom - 4 };
      // The gap above the form's last row belongs to the form, a child of the dialog.
      const t = (where === 'text' ? d.querySelector('p') : d.querySelector('form > :last-child')).getBoundingClientRect();
      return { x: t.left + t.width / 2, y: where === 'text' ? t.top + t.height / 2 : t.top - 6 };
    }, where);
  const clicks = [
    ['#login-dialog', 'padding', true],
    ['#login-dialog', 'padding corner', true],
    ['#login-dialog', 'text', false],
    ['#login-dialog', 'form gap', false],
    ['#account-dialog', 'padding', true],
    ['#account-dialog', 'form gap', false],
  ];
  for (const [dialog, where, closes] of clicks) {
    test(`a click on the ${where} of ${dialog} ${closes ? 'closes it' : 'keeps it open'}`, async () => {
      const p = await openPanel();
      if (dialog === '#login-dialog') await openLogin(p);
      else await p.click('#btn-account');
      const { x, y } = await at(p, dialog, where);
      const target = await p.evaluate(({ x, y }) => {
        const e = document.elementFromPoint(x, y);
        return e.id || e.tagName;
      }, { x, y });
      assert.equal(target === dialog.slice(1), closes, `the click lands on ${target}`);
      await p.mouse.click(x, y);
      assert.equal(await p.$eval(dialog, (d) => d.open), !closes);
      if (dialog === '#login-dialog') {
        if (closes) await waitCall(p, 'platform_sign_in_cancel');
        assert.equal(await cancels(p), closes ? 1 : 0);
      }
      await p.close();
    });
  }

  test('closed before platform_sign_in answered: a second cancel follows its answer', async () => {
    const p = await openPanel({ script: { platform_sign_in: { hold: true } } });
    await openLogin(p);
    await p.keyboard.press('Escape');
    await waitCall(p, 'platform_sign_in_cancel');
    await release(p, 'platform_sign_in', { ok: null });
    await waitCall(p, 'platform_sign_in_cancel', 2);
    const order = (await calls(p)).map((c) => c.command).filter((c) => c.startsWith('platform_sign_in'));
    assert.deepEqual(order, ['platform_sign_in', 'platform_sign_in_cancel', 'platform_sign_in_cancel']);
    await p.close();
  });

  test('open while platform_sign_in answers: no extra cancel', async () => {
    const p = await openPanel({ script: { platform_sign_in: { hold: true } } });
    await openLogin(p);
    await release(p, 'platform_sign_in', { ok: null });
    await emit(p, 'platform-auth', { phase: 'waiting' });
    assert.equal(await loginOpen(p), true);
    assert.equal(await cancels(p), 0);
    await p.close();
  });

  test('a stale answer of an older attempt does not cancel the newer sign-in', async () => {
    const p = await openPanel({ script: { platform_sign_in: { hold: true } } });
    await openLogin(p);
    await p.keyboard.press('Escape');
    await waitCall(p, 'platform_sign_in_cancel');
    await p.click('#btn-open-login');
    await waitCall(p, 'platform_sign_in', 2);
    await release(p, 'platform_sign_in', { ok: null });
    await release(p, 'platform_sign_in', { ok: null });
    await emit(p, 'platform-auth', { phase: 'waiting' });
    assert.equal(await cancels(p), 1);
    assert.equal(await loginOpen(p), true);
    await p.close();
  });

  test('a failing platform_sign_in: error toast, the dialog closes and the cancel is sent', async () => {
    const p = await openPanel({ settings: settingsOf({ ui_language: 'fr-FR' }), script: { platform_sign_in: { err: 'no browser' } } });
    await p.click('#btn-account');
    await p.click('#btn-open-login');
    await waitCall(p, 'platform_sign_in_cancel');
    assert.equal(await loginOpen(p), false);
    assert.equal(await toastText(p), 'Échec de connexion: no browser');
    await p.close();
  });

  test('complete: the dialog closes, a toast, and the account view shows the new status', async () => {
    const p = await openPanel({ settings: settingsOf({ ui_language: 'en-US' }), script: { dictation_available: { ok: false } } });
    await openLogin(p);
    await setScript(p, 'platform_status', { ok: { signedIn: true, email: 'me@example.com', expiresAt: '2027-01-01' } });
    await setScript(p, 'dictation_available', { ok: true });
    await emit(p, 'platform-auth', { phase: 'complete' });
    assert.equal(await loginOpen(p), false);
    assert.equal(await toastText(p), 'Signed in — cloud voice enabled');
    await until(p, () => document.getElementById('btn-account').textContent === 'me@example.com');
    assert.equal(await p.textContent('#account-email'), 'me@example.com');
    assert.equal(await isHidden(p, '#account-signed-in'), false);
    assert.equal(await isHidden(p, '#account-signed-out'), true);
    await until(p, () => !document.getElementById('btn-dictate').disabled);
    await p.close();
  });

  const authEvents = [
    ['error', { phase: 'error', detail: 'timed out — sign-in window expired' }, false, 'Sign-in failed: timed out — sign-in window expired', 'toast error'],
    ['error without detail', { phase: 'error' }, false, 'Sign-in failed: ', 'toast error'],
    ['expired', { phase: 'expired' }, true, 'Sign-in expired — please sign in again', 'toast info'],
    ['waiting', { phase: 'waiting' }, true, null, null],
  ];
  for (const [name, payload, stillOpen, toast, cls] of authEvents) {
    test(`platform-auth ${name}`, async () => {
      const p = await openPanel({ settings: settingsOf({ ui_language: 'en-US' }) });
      await openLogin(p);
      await emit(p, 'platform-auth', payload);
      assert.equal(await loginOpen(p), stillOpen);
      assert.equal(await toastText(p), toast);
      if (cls) assert.equal(await p.getAttribute('#toast', 'class'), cls);
      if (payload.phase !== 'waiting') await waitCall(p, 'platform_status', 2);
      await p.close();
    });
  }

  test('signed_out and a sign-out click show the signed-out view; dictation follows dictation_available', async () => {
    const p = await openPanel({ status: { signedIn: true, email: 'me@example.com', expiresAt: null } });
    await until(p, () => document.getElementById('btn-account').textContent === 'me@example.com');
    await setScript(p, 'dictation_available', { ok: false });
    await emit(p, 'platform-auth', { phase: 'signed_out' });
    assert.equal(await p.textContent('#btn-account'), '未登录');
    assert.equal(await p.textContent('#account-email'), '');
    await until(p, () => document.getElementById('btn-dictate').disabled);
    await p.click('#btn-account');
    assert.equal(await isHidden(p, '#account-signed-in'), true);
    await p.close();
  });

  test('sign out and portal buttons: success toasts, failures show the error text alone', async () => {
    const p = await openPanel({ settings: settingsOf({ ui_language: 'de-DE' }), status: { signedIn: true, email: null, expiresAt: null } });
    await until(p, () => document.getElementById('btn-account').textContent === 'Angemeldet · Cloud-Sprache');
    await p.click('#btn-account');
    await p.click('#btn-open-portal');
    await until(p, () => document.getElementById('toast').textContent !== '');
    assert.equal(await toastText(p), 'Kontoportal');
    await setScript(p, 'platform_open_portal', { err: 'could not open the browser: no such file' });
    await p.click('#btn-open-portal');
    await until(p, () => document.getElementById('toast').textContent.startsWith('could'));
    await p.click('#btn-sign-out');
    await until(p, () => document.getElementById('toast').textContent === 'Abmelden');
    assert.equal(await p.textContent('#btn-account'), 'Abgemeldet');
    await p.close();
  });
});
