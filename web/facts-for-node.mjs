// Lets node's test runner import the page's modules straight from src/ without a page
// build: the module 'corvane-facts' that they import is the one the native build writes
// (its path in CORVANE_PAGE_FACTS), as vite.config.js makes it for the page's build.
// Loaded with `node --import ./facts-for-node.mjs`.
import { register } from 'node:module';
import { pathToFileURL } from 'node:url';

const facts = process.env.CORVANE_PAGE_FACTS;
if (!facts) {
  throw new Error('CORVANE_PAGE_FACTS must name the module the native build writes: build/<preset>/page-facts.js.');
}
const hooks = `export async function resolve(specifier, context, next) {
  if (specifier === 'corvane-facts') return { url: ${JSON.stringify(pathToFileURL(facts).href)}, shortCircuit: true };
  return next(specifier, context);
}`;
register(`data:text/javascript,${encodeURIComponent(hooks)}`);
