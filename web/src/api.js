// Every command the page calls, under the name the screens use. Arguments go over as one
// object with exactly these keys; answers and rejections come back unchanged.
import { invoke } from './bridge.js';

export const api = {
  state: () => invoke('state_get'),
  systemOs: () => invoke('system_os'),
  sendCode: (email) => invoke('sign_in_send_code', { email }),
  verify: (email, code) => invoke('sign_in_verify', { email, code }),
  signedOut: () => invoke('signed_out'),
  checks: () => invoke('checks_run'),
  install: () => invoke('parts_install'),
  agentStatus: () => invoke('agent_status'),
  agentInstall: () => invoke('agent_install'),
  agentSaveKey: (key) => invoke('agent_save_key', { key }),
  agentTest: () => invoke('agent_test'),
  folders: () => invoke('projects_candidates'),
  chooseFolder: (path) => invoke('projects_choose', { path }),
  getAddress: () => invoke('address_get'),
  startOver: () => invoke('start_over'),
  uninstall: () => invoke('uninstall'),
  openHelp: (page) => invoke('open_help', { page }),
  screenCheck: () => invoke('screen_check'),
  screenSkip: () => invoke('screen_skip'),
  openSettings: (pane) => invoke('open_settings', { pane }),
  awakeStatus: () => invoke('awake_status'),
  awakeSet: (on) => invoke('awake_set', { on }),
  checksAll: () => invoke('checks_all'),
  checksFix: (id) => invoke('checks_fix', { id }),
  phoneCode: () => invoke('phone_code'),
  phoneDone: () => invoke('phone_done'),
  gateStatus: () => invoke('gate_status'),
  pairingDecide: (id, allow) => invoke('pairing_decide', { id, allow }),
};
