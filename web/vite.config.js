import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const root = import.meta.dirname;
const pages = ['index', 'overlay', 'preview', 'result', 'toast', 'recording'];

export default defineConfig({
  root,
  base: './',
  publicDir: false,
  build: {
    outDir: resolve(root, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    // Everything stays a file of its own: the policy allows no inline script.
    assetsInlineLimit: 0,
    // No preload hints: the pages come from memory, and WebKit reports every
    // <link rel="modulepreload"> as "preloaded but not used", although the entry imports the
    // module at once.
    modulePreload: false,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(root, `${p}.html`)])),
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
});
