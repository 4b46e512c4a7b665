import SignIn from './SignIn.vue';
import CheckMac from './CheckMac.vue';
import Install from './Install.vue';
import Agent from './Agent.vue';
import Projects from './Projects.vue';
import Address from './Address.vue';
import Screen from './Screen.vue';
import Awake from './Awake.vue';
import Phone from './Phone.vue';

// One screen per step id.
export const SCREENS = {
  'sign-in': SignIn,
  check: CheckMac,
  install: Install,
  agent: Agent,
  projects: Projects,
  address: Address,
  screen: Screen,
  awake: Awake,
  phone: Phone,
};
