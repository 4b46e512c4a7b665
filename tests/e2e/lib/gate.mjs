// A real gate for the suites: `<program> run gate <data folder>`, as the service runs it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { corvaneBin, start, waitFor } from './world.mjs';

// Starts the gate on a data folder that holds its state.json and secrets.json, and answers
// once it answers its health route on the state's gate_port: the process (see start) with
// the gate's `port` and `base` address. `program` is the program whose gate mode runs
// (corvane-desktop has one too); `env` its whole environment; `under` the words of a
// command that the gate's command line follows, one that sets something up and then runs
// the rest in its own place (so that the gate's process id is the one started).
export async function startGate(data, { program = corvaneBin, env = process.env, under = [] } = {}) {
  const { gate_port: port } = JSON.parse(readFileSync(join(data, 'state.json'), 'utf8'));
  const command = [...under, program, 'run', 'gate', data];
  const gate = start(command[0], command.slice(1), { env });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => (await fetch(`${base}/__corvane/health`)).ok, { what: 'the gate to answer' });
  } catch (error) {
    error.message += `; the gate wrote: ${gate.stderr}`;
    throw error;
  }
  return Object.assign(gate, { port, base });
}
