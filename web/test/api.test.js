import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import * as api from '../src/api.js';
import { commandApi, eventApi, normalizeLanguage, translate, formatHotkeyLabel } from '../src/api.js';
import { messages, supportedLanguages } from '../src/translations.js';

// A recording stand-in for the shell's bridge.
let calls;
let handlers;
let reply;
beforeEach(() => {
  calls = [];
  handlers = {};
  reply = () => Promise.resolve(null);
  globalThis.window = {
    __QEL__: {
      invoke: (command, args) => {
        calls.push([command, args]);
        return reply(command, args);
      },
      listen: (event, handler) => {
        handlers[event] = handler;
        return Promise.resolve(() => {});
      },
      window: { label: 'main' },
    },
  };
});

describe('normalizeLanguage', () => {
  const cases = [
    ['zh-CN', 'zh-CN'], ['en-US', 'en-US'], ['ja-JP', 'ja-JP'], ['es-ES', 'es-ES'],
    ['fr-FR', 'fr-FR'], ['de-DE', 'de-DE'],
    ['de-CH', 'zh-CN'], ['en-us', 'zh-CN'], ['en', 'zh-CN'], ['', 'zh-CN'],
    [undefined, 'zh-CN'], [null, 'zh-CN'], [42, 'zh-CN'], [' en-US', 'zh-CN'],
    ['toString', 'zh-CN'],
  ];
  for (const [input, want] of cases) {
    test(`${JSON.stringify(input)} -> ${want}`, () => assert.equal(normalizeLanguage(input), want));
  }
});

describe('translate', () => {
  const cases = [
    ['ja-JP', 'scrollOcr', '滚动 OCR'],
    ['en-US', 'scrollOcr', 'Scrolling OCR'],
    ['en-US', 'noSuchKey', 'noSuchKey'],
    ['it-IT', 'save', '保存'],
    [undefined, 'save', '保存'],
    ['fr-FR', 'signOut', 'Se déconnecter'],
    ['ja-JP', 'signOut', 'サインアウト'],
    ['de-DE', 'countdownText', 'Wird in {n} s in die Ablage minimiert'],
    ['es-ES', 'previewPixelSize', 'Original: {width} × {height} px'],
    ['fr-FR', 'latestScreenshot', '最近截图'],
    ['en-US', 'toString', 'toString'],
    ['en-US', '__proto__', '__proto__'],
  ];
  for (const [lang, key, want] of cases) {
    test(`${lang} ${key}`, () => assert.equal(translate(lang, key), want));
  }

  test('zh-CN and en-US carry every key; the other four lack exactly the nine scroll/engine/screenshot keys', () => {
    const langs = ['zh-CN', 'en-US', 'ja-JP', 'es-ES', 'fr-FR', 'de-DE'];
    const missing = ['scrollScreenshot', 'scrollOcr', 'scrollScreenshotHotkey', 'scrollOcrHotkey',
      'ocrEngine', 'mouseGestures', 'latestScreenshot', 'saveImage', 'imageSaved'];
    // A text equal to the zh-CN one means a fall-back, except where the two languages agree.
    const sameWord = { 'ja-JP': ['save'] };
    const zhKeys = probeKeys();
    assert.equal(zhKeys.length, 85);
    for (const lang of langs.slice(2)) {
      const fallen = zhKeys.filter((k) => k !== 'brand' && !(sameWord[lang] ?? []).includes(k)
        && translate(lang, k) === translate('zh-CN', k));
      assert.deepEqual(fallen.sort(), [...missing].sort(), lang);
    }
    for (const k of zhKeys) {
      assert.notEqual(translate('en-US', k), k, k);
      assert.notEqual(translate('en-US', k), translate('zh-CN', k) === 'Kestrune QEL' ? '' : translate('zh-CN', k), k);
    }
    for (const k of ['previewPixelSize']) {
      for (const lang of langs) {
        assert.match(translate(lang, k), /\{width\}.*\{height\}/, `${lang} ${k}`);
      }
    }
    for (const lang of langs) assert.match(translate(lang, 'countdownText'), /\{n\}/, lang);
    for (const lang of langs) assert.equal(translate(lang, 'brand'), 'Kestrune QEL');
  });
});

// The keys, in the table's order, as the pages know them.
function probeKeys() {
  return ['brand', 'account', 'ready', 'voiceUnavailable', 'phaseRecording', 'phaseTranscribing',
    'phaseCancelled', 'phaseNoAudio', 'phasePasted', 'phaseDone', 'phaseNoSpeech', 'phaseFailed',
    'phaseRecordFailed', 'voice', 'screenshot', 'ocr', 'scrollScreenshot', 'scrollOcr', 'cancel',
    'recentVoice', 'copyText', 'pasted', 'copied', 'copyFailed', 'settings', 'uiLanguage',
    'dictateHotkey', 'screenshotHotkey', 'ocrHotkey', 'scrollScreenshotHotkey', 'scrollOcrHotkey',
    'ocrEngine', 'mouseGestures', 'saved', 'speechLanguage', 'autoPaste', 'save', 'accountTitle',
    'email', 'password', 'close', 'screenshotPreview', 'copiedImage', 'latestScreenshot',
    'saveImage', 'imageSaved', 'copyImage', 'discard', 'previewFit', 'previewActual',
    'previewPixelSize', 'previewDecodeFailed', 'previewInitTimeout', 'previewInitFailed',
    'copiedShort', 'previewCopyFailed', 'previewCloseFailed', 'selectionProcessing',
    'selectionFailed', 'cancelFailed', 'ocrHint', 'screenshotHint', 'resultTitle', 'resultPasted',
    'resultCopied', 'resultCopy', 'resultClose', 'voiceBaseUrl', 'voiceApiKey', 'voicePrompt',
    'autoStart', 'voiceKeySet', 'voiceKeyEmpty', 'voiceKeyCleared', 'countdownText',
    'countdownStay', 'signInWithKestrune', 'signInBrowserWaiting', 'signInEmailCodeHint',
    'signInComplete', 'signInFailed', 'signInExpired', 'signOut', 'signedInCloud', 'notSignedIn'];
}

describe('the translation table', () => {
  test('the API module exports what it did before; the tables stay behind it', () => {
    assert.deepEqual(Object.keys(api).sort(),
      ['commandApi', 'currentWindow', 'eventApi', 'formatHotkeyLabel', 'normalizeLanguage', 'translate']);
  });

  test('one map per language, in order; zh-CN and en-US hold the keys in table order, the rest no others', () => {
    assert.deepEqual(Object.keys(messages), supportedLanguages);
    assert.deepEqual(Object.keys(messages['zh-CN']), probeKeys());
    assert.deepEqual(Object.keys(messages['en-US']), probeKeys());
    for (const lang of supportedLanguages.slice(2)) {
      const keys = Object.keys(messages[lang]);
      assert.equal(keys.length, 76, lang);
      assert.deepEqual(keys, probeKeys().filter((k) => keys.includes(k)), lang);
    }
  });
});

describe('formatHotkeyLabel', () => {
  const cases = [
    ['en-US', 'voice', 'Alt+D', 'Middle double-click · Alt+D'],
    ['fr-FR', 'ocr', 'Alt+O', 'Double-clic gauche · Alt+O'],
    ['it-IT', 'ocr', 'Alt+O', '左键双击 · Alt+O'],
    ['zh-CN', 'screenshot', 'Ctrl+Shift+ S ', '右键双击 · Ctrl+Shift+ S '],
    ['de-DE', 'voice', '', 'Mittelklick doppelt · '],
  ];
  for (const [lang, action, acc, want] of cases) {
    test(`${lang} ${action} ${acc}`, () => assert.equal(formatHotkeyLabel(lang, action, acc), want));
  }
});

describe('commandApi', () => {
  const rect = { x: 1, y: 2, w: 30, h: 40 };
  const settings = { ui_language: 'en-US', hotkeys: { dictate: 'Alt+D' } };
  const cases = [
    ['dictateToggle', [], 'dictate_toggle_from_panel', {}],
    ['dictationAvailable', [], 'dictation_available', {}],
    ['voiceKeySave', ['sk-1'], 'voice_key_save', { key: 'sk-1' }],
    ['voiceKeyClear', [], 'voice_key_clear', {}],
    ['startupCancel', [], 'startup_cancel', {}],
    ['dictateCancel', [], 'dictate_cancel', {}],
    ['dictationResultGet', [], 'dictation_result_get', {}],
    ['dictationResultCopy', ['hi'], 'dictation_result_copy', { text: 'hi' }],
    ['startCapture', ['ocr'], 'start_capture', { mode: 'ocr' }],
    ['overlayInit', ['overlay-1'], 'overlay_init', { label: 'overlay-1' }],
    ['overlayReady', ['overlay-1'], 'overlay_ready', { label: 'overlay-1' }],
    ['overlayReady', ['overlay-1', 3], 'overlay_ready', { label: 'overlay-1', generation: 3 }],
    ['overlayPainted', ['overlay-1', 3], 'overlay_painted', { label: 'overlay-1', generation: 3 }],
    ['overlaySubmit', ['overlay-0', rect], 'overlay_submit', { label: 'overlay-0', rect }],
    ['overlaySetMode', ['screenshot'], 'overlay_set_mode', { mode: 'screenshot' }],
    ['overlayDismiss', [], 'overlay_dismiss', {}],
    ['overlayDismiss', [3], 'overlay_dismiss', { generation: 3 }],
    ['previewInit', [], 'preview_init', {}],
    ['previewReady', [], 'preview_ready', {}],
    ['previewCopy', [], 'preview_copy', {}],
    ['previewDiscard', [], 'preview_discard', {}],
    ['latestScreenshot', [], 'latest_screenshot', {}],
    ['saveLatestScreenshot', [], 'save_latest_screenshot', {}],
    ['resultCopy', ['txt'], 'result_copy', { text: 'txt' }],
    ['closeWindow', ['result'], 'close_window', { label: 'result' }],
    ['settingsGet', [], 'settings_get', {}],
    ['settingsSave', [settings], 'settings_save', { settings }],
    ['platformSignIn', [], 'platform_sign_in', {}],
    ['platformSignOut', [], 'platform_sign_out', {}],
    ['platformSignInCancel', [], 'platform_sign_in_cancel', {}],
    ['platformStatus', [], 'platform_status', {}],
    ['platformOpenPortal', [], 'platform_open_portal', {}],
  ];
  test('one wrapper per command, no others', () => {
    assert.deepEqual(Object.keys(commandApi).sort(), [...new Set(cases.map((c) => c[0]))].sort());
  });
  for (const [name, args, command, sent] of cases) {
    test(`${name} sends ${command} with exactly ${JSON.stringify(sent)}`, async () => {
      await commandApi[name](...args);
      assert.deepEqual(calls, [[command, sent]]);
    });
  }
  test('the rectangle and the settings record are passed on as the same objects', async () => {
    await commandApi.overlaySubmit('overlay-0', rect);
    await commandApi.settingsSave(settings);
    assert.equal(calls[0][1].rect, rect);
    assert.equal(calls[1][1].settings, settings);
  });
  test('the reply comes back unchanged and an error text rejects unchanged', async () => {
    const status = { signedIn: true, email: 'a@b.c', expiresAt: null };
    reply = (c) => (c === 'platform_status' ? Promise.resolve(status) : Promise.reject('capture expired'));
    assert.equal(await commandApi.platformStatus(), status);
    await assert.rejects(commandApi.overlayInit('overlay-0'), (e) => e === 'capture expired');
  });
  test('without a bridge the promise rejects instead of throwing', async () => {
    globalThis.window = {};
    await assert.rejects(commandApi.settingsGet(), /bridge/);
  });
});

describe('eventApi', () => {
  const cases = [
    ['onDictationState', 'dictation-state', { phase: 'recording', detail: '' }],
    ['onDictationResult', 'dictation-result', { text: 't', pasted: false, copied: true }],
    ['onToast', 'qel-toast', { level: 'info', message: 'm' }],
    ['onResultInit', 'result-init', { text: 't', pasted: true }],
    ['onPreviewInit', 'preview-init', { png: 'AAAA' }],
    ['onStartupCountdown', 'startup-countdown', { remaining: 3 }],
    ['onDictationPartial', 'dictation-partial', { text: 'so far' }],
    ['onPlatformAuth', 'platform-auth', { phase: 'waiting' }],
    ['onOverlayArm', 'overlay-arm', { generation: 3 }],
    ['onOverlayPark', 'overlay-park', {}],
  ];
  test('one subscriber per event, no others', () => {
    assert.deepEqual(Object.keys(eventApi).sort(), cases.map((c) => c[0]).sort());
  });
  for (const [name, event, payload] of cases) {
    test(`${name} hands the payload of "${event}" alone to its callback`, async () => {
      const got = [];
      const unlisten = await eventApi[name]((p) => got.push(p));
      assert.equal(typeof unlisten, 'function');
      handlers[event]({ event, id: 7, payload });
      assert.deepEqual(got, [payload]);
    });
  }
});
