// The one module of the panel, overlay, result and preview pages that talks to the shell's
// bridge. It keeps no state and touches no element.

import { supportedLanguages, mouseActionLabels, messages } from './translations.js';

const bridge = () => {
  const b = globalThis.window?.__QEL__;
  if (!b) throw new Error('page bridge unavailable');
  return b;
};

// Rejections carry the command's own error text, unchanged.
const call = (command, args = {}) => {
  try {
    return bridge().invoke(command, args);
  } catch (e) {
    return Promise.reject(String(e?.message ?? e));
  }
};

const listen = (event, callback) => {
  try {
    return bridge().listen(event, (e) => callback(e?.payload));
  } catch (e) {
    return Promise.reject(String(e?.message ?? e));
  }
};

const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

export function normalizeLanguage(code) {
  return typeof code === 'string' && supportedLanguages.includes(code) ? code : 'zh-CN';
}

export function translate(code, key) {
  const lang = messages[normalizeLanguage(code)];
  if (has(lang, key)) return lang[key];
  if (has(messages['zh-CN'], key)) return messages['zh-CN'][key];
  return String(key);
}

export function formatHotkeyLabel(code, action, accelerator) {
  return `${mouseActionLabels[normalizeLanguage(code)][action]} · ${accelerator}`;
}

export const commandApi = {
  dictateToggle: () => call('dictate_toggle_from_panel'),
  dictationAvailable: () => call('dictation_available'),
  voiceKeySave: (key) => call('voice_key_save', { key }),
  voiceKeyClear: () => call('voice_key_clear'),
  startupCancel: () => call('startup_cancel'),
  dictateCancel: () => call('dictate_cancel'),
  dictationResultGet: () => call('dictation_result_get'),
  dictationResultCopy: (text) => call('dictation_result_copy', { text }),
  startCapture: (mode) => call('start_capture', { mode }),
  overlayInit: (label) => call('overlay_init', { label }),
  overlayReady: (label, generation) => call('overlay_ready', generation == null ? { label } : { label, generation }),
  overlaySubmit: (label, rect) => call('overlay_submit', { label, rect }),
  overlaySetMode: (mode) => call('overlay_set_mode', { mode }),
  overlayPainted: (label, generation) => call('overlay_painted', { label, generation }),
  overlayDismiss: (generation) => call('overlay_dismiss', generation == null ? {} : { generation }),
  previewInit: () => call('preview_init'),
  previewReady: () => call('preview_ready'),
  previewCopy: () => call('preview_copy'),
  previewDiscard: () => call('preview_discard'),
  latestScreenshot: () => call('latest_screenshot'),
  saveLatestScreenshot: () => call('save_latest_screenshot'),
  resultCopy: (text) => call('result_copy', { text }),
  closeWindow: (label) => call('close_window', { label }),
  settingsGet: () => call('settings_get'),
  settingsSave: (settings) => call('settings_save', { settings }),
  platformSignIn: () => call('platform_sign_in'),
  platformSignOut: () => call('platform_sign_out'),
  platformSignInCancel: () => call('platform_sign_in_cancel'),
  platformStatus: () => call('platform_status'),
  platformOpenPortal: () => call('platform_open_portal'),
};

export const eventApi = {
  onDictationState: (cb) => listen('dictation-state', cb),
  onDictationResult: (cb) => listen('dictation-result', cb),
  onToast: (cb) => listen('qel-toast', cb),
  onResultInit: (cb) => listen('result-init', cb),
  onPreviewInit: (cb) => listen('preview-init', cb),
  onStartupCountdown: (cb) => listen('startup-countdown', cb),
  onDictationPartial: (cb) => listen('dictation-partial', cb),
  onPlatformAuth: (cb) => listen('platform-auth', cb),
  onOverlayArm: (cb) => listen('overlay-arm', cb),
  onOverlayPark: (cb) => listen('overlay-park', cb),
};

// The hosting window: its label and the few operations the pages may ask of it.
export const currentWindow = {
  get label() {
    return bridge().window.label;
  },
  minimize: () => bridge().window.minimize(),
  hide: () => bridge().window.hide(),
};
