// The setup walk as the page sees it: which steps exist on this system, which one is
// current, and how the rail marks each. Progress itself lives on the native side, in
// `steps_done`; everything here is derived from it.

export const STEPS = Object.freeze([
  { id: 'sign-in', title: 'Sign in', why: 'Your account links this computer to your phone.' },
  { id: 'check', title: 'Check this Mac', why: 'A quick look that this Mac can run everything.' },
  { id: 'install', title: 'Install', why: 'Corvane brings its own copy of everything it needs.' },
  { id: 'agent', title: 'Agent sign-in', why: 'The coding agent does the work you ask for from your phone.' },
  { id: 'projects', title: 'Projects folder', why: 'Your phone will see the projects in this folder.' },
  { id: 'address', title: 'Your address', why: 'Your phone reaches this computer at this address from anywhere.' },
  { id: 'screen', title: 'Remote screen', why: 'See and control this screen from your phone.', optional: true },
  { id: 'awake', title: 'Stay reachable', why: 'Keep this computer awake and ready while it is plugged in.' },
  { id: 'phone', title: 'Connect your phone', why: 'Scan a code with your iPhone and you are in.' },
].map(Object.freeze));

const NOUNS = { macos: 'Mac', windows: 'PC', linux: 'computer' };

export function osNoun(os) {
  return NOUNS[os] ?? 'computer';
}

// macOS keeps the table as written; elsewhere the check step names the local noun and
// the screen step waits for a later version.
export function stepsFor(os) {
  if (os === 'macos') return STEPS.map((step) => ({ ...step }));
  const noun = osNoun(os);
  return STEPS.map((step) => {
    if (step.id === 'check') {
      return {
        ...step,
        title: `Check this ${noun}`,
        why: `A quick look that this ${noun} can run everything.`,
      };
    }
    if (step.id === 'screen') return { ...step, later: true };
    return { ...step };
  });
}

export function hasStep(stepsDone, id) {
  return (stepsDone ?? []).includes(id);
}

export function stepDone(stepsDone, id) {
  return hasStep(stepsDone, id) || hasStep(stepsDone, `${id}-skipped`);
}

export function currentStep(stepsDone, signedOut, steps) {
  if (signedOut) return 'sign-in';
  const next = steps.find((step) => !step.later && !stepDone(stepsDone, step.id));
  return next ? next.id : 'phone';
}

export function stepStatus(id, stepsDone, current, steps) {
  const step = steps.find((entry) => entry.id === id);
  if (step?.later) return 'later';
  if (id === current) return 'now';
  if (hasStep(stepsDone, id)) return 'done';
  return 'todo';
}

// One rail entry: what the step list needs to draw and enable the button.
export function railItems(steps, stepsDone, current, shown) {
  return steps.map((step) => {
    const status = stepStatus(step.id, stepsDone, current, steps);
    return {
      id: step.id,
      title: step.title,
      tag: step.later ? 'next update' : step.optional ? 'optional' : '',
      status,
      opened: step.id === shown,
      finished: hasStep(stepsDone, step.id),
      disabled: status === 'todo' || status === 'later',
    };
  });
}

export function counterText(steps, id) {
  return `Step ${steps.findIndex((step) => step.id === id) + 1} of ${steps.length}`;
}
