import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// What the page must know as the programs know it (the texts the address stages are
// reported by) is written by the native build from its own definitions; the page imports it
// as 'corvane-facts' and keeps no copy. CMake builds the page with the module's path.
const facts = process.env.CORVANE_PAGE_FACTS;
if (!facts) {
  throw new Error('CORVANE_PAGE_FACTS must name the module the native build writes: build/<preset>/page-facts.js.');
}

// The page is embedded in the desktop program and served from its own scheme: fonts stay
// files, paths are absolute from the root, and nothing polyfills module preloading.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: {
    alias: [{ find: /^corvane-facts$/, replacement: facts }],
  },
  build: {
    outDir: process.env.CORVANE_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
