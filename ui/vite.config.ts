import { defineConfig } from 'vite';

// The build is embedded in the executable and served from quelt://localhost/, so paths stay
// absolute from the origin's root and no module preload polyfill is needed. The preview window's
// toolbar (preview.html) is built on its own (`--mode preview`, into the same folder), so that it
// shares no chunk with the main page and the main page's start fetches its own code alone.
export default defineConfig(({ mode }) => ({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    ...(mode === 'preview' ? { rollupOptions: { input: 'preview.html' }, emptyOutDir: false } : {}),
  },
}));
