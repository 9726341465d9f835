// The panel's pure rules: the saved record, the dictation bar's texts and the portal caption.
import { translate } from './api.js';

export const defaultHotkeys = {
  dictate: 'Alt+D',
  screenshot: 'Alt+S',
  ocr: 'Alt+O',
  scroll_screenshot: 'Alt+Shift+S',
  scroll_ocr: 'Alt+Shift+O',
};

// Dictation details that native code sends in Chinese and the panel shows in its own language.
const detailKeys = new Map([
  ['就绪', 'ready'],
  ['正在录音，再按一次结束', 'phaseRecording'],
  ['识别中…', 'phaseTranscribing'],
  ['已取消', 'phaseCancelled'],
  ['没有录到声音', 'phaseNoAudio'],
  ['已输入到此前活动应用', 'phasePasted'],
  ['识别完成，结果显示在面板', 'phaseDone'],
  ['未识别到内容', 'phaseNoSpeech'],
  ['转写失败', 'phaseFailed'],
  ['录音失败', 'phaseRecordFailed'],
]);

export function dictationDetailText(lang, detail) {
  const text = typeof detail === 'string' ? detail : '';
  const key = detailKeys.get(text);
  return key ? translate(lang, key) : text;
}

// The bar's text for a running phase: the detail, or a stand-in when it is empty.
export function dictationBarText(lang, phase, detail) {
  const shown = dictationDetailText(lang, detail);
  if (shown !== '') return shown;
  const en = lang === 'en-US';
  if (phase === 'recording') return en ? 'Recording…' : '正在录音…';
  return en ? 'Transcribing…' : '识别中…';
}

// The record that Save sends: the base record with the form's fields written over it. Keys the
// form does not edit, show_panel_on_start among them, keep the base's values.
export function buildSaveRecord(base, form) {
  const record = structuredClone(base ?? {});
  const hotkey = (name) => {
    const v = String(form.hotkeys?.[name] ?? '').trim();
    return v === '' ? defaultHotkeys[name] : v;
  };
  record.ui_language = form.uiLanguage;
  const lang = String(form.dictationLanguage ?? '').trim();
  record.dictation_language = lang === '' ? null : lang;
  record.hotkeys = Object.fromEntries(Object.keys(defaultHotkeys).map((k) => [k, hotkey(k)]));
  record.ocr_engine = form.ocrEngine;
  record.global_mouse_gestures = {
    ...(record.global_mouse_gestures ?? {}),
    scroll_screenshot: !!form.mouseGestures,
    scroll_ocr: !!form.mouseGestures,
  };
  record.auto_paste = !!form.autoPaste;
  record.auto_start = !!form.autoStart;
  return record;
}

const portalCaptions = {
  'zh-CN': '账户中心',
  'en-US': 'Account portal',
  'ja-JP': 'アカウントポータル',
  'es-ES': 'Portal de la cuenta',
  'fr-FR': 'Portail du compte',
  'de-DE': 'Kontoportal',
};

export function portalCaption(lang) {
  return portalCaptions[lang] ?? portalCaptions['zh-CN'];
}
