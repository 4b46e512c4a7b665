// Page-wide values every screen reads: the system's name and the noun it gives the computer.
import { computed, onBeforeUnmount, onMounted, ref } from 'vue';
import { listen } from './bridge.js';
import { errorText } from './logic/errors.js';
import { osNoun } from './logic/steps.js';

export const osName = ref('linux');
export const noun = computed(() => osNoun(osName.value));

// Runs `action` at once and then every `ms` while the component lives. A call still
// running when the component ends finishes, but no new one starts.
export function usePoll(action, ms, first = action) {
  let timer = null;
  let alive = true;
  onMounted(async () => {
    await first();
    if (alive) timer = setInterval(action, ms);
  });
  onBeforeUnmount(() => {
    alive = false;
    clearInterval(timer);
  });
}

// Listens to a native event while the component lives; a stop that arrives after the
// component ended is called at once.
export function useEvent(name, handler) {
  let stop = null;
  let alive = true;
  onMounted(async () => {
    const unlisten = await listen(name, handler);
    if (alive) stop = unlisten;
    else unlisten();
  });
  onBeforeUnmount(() => {
    alive = false;
    stop?.();
  });
}

// A button's action: busy while it runs, the previous failure cleared at its start, and a
// failure shown as its sentence. `label` is what `busy` holds while it runs.
export function useAction() {
  const busy = ref(false);
  const error = ref('');
  async function run(action, label = true) {
    busy.value = label;
    error.value = '';
    try {
      await action();
    } catch (failure) {
      error.value = errorText(failure);
    }
    busy.value = false;
  }
  return { busy, error, run };
}
