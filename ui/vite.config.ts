import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts and pictures stay files of their own: the page shell and the program's asset table
    // name every file.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    target: 'es2020',
  },
  server: { port: 5173, strictPort: true },
  test: {
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
    environment: 'jsdom',
    // A unit test fails on what it checks, never because a busy machine ran it slowly: the limits
    // only end a test that hangs, as CTest's do for the C++ tests.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
