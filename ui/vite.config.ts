import { defineConfig } from 'vite';

// The native build embeds dist/ file by file, so the output must stay
// predictable: one script, one style sheet, the six body-font files, and the
// fixed-name fonts/ and brand/ folders copied from public/.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Fonts and images stay files; data: URLs would hide them from the asset table.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
