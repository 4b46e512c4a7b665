import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The page is embedded in the desktop program and served from its own scheme: fonts stay
// files, paths are absolute from the root, and nothing polyfills module preloading.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: process.env.CORVANE_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
