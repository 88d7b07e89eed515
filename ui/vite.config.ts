import { defineConfig } from 'vite';

// The build is embedded in the executable and served from quelt://localhost/, so paths stay
// absolute from the origin's root and no module preload polyfill is needed.
export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    // The main window's page and the preview window's toolbar.
    rollupOptions: {
      input: { main: 'index.html', preview: 'preview.html' },
    },
  },
});
