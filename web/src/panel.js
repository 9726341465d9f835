import { commandApi } from './api.js';
const out = document.getElementById('settings');
commandApi.getSettings().then(
  (s) => { out.textContent = JSON.stringify(s, null, 2); },
  (e) => { out.textContent = String(e); },
);
