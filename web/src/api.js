const bridge = () => window.__QEL__;
export const commandApi = {
  getSettings: () => bridge().invoke('settings_get', {}),
};
