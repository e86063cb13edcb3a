import { defineConfig } from 'vitest/config';

// The C++ program serves the built files from the site root, so asset URLs
// are absolute and there is a single stylesheet for it to know about.
// JSX uses the automatic runtime, taken from tsconfig.json.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    cssCodeSplit: false,
    rolldownOptions: {
      onwarn(warning, warn) {
        // react-router marks its modules "use client"; meaningless without RSC.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  // `npm run dev` forwards API and catalogue requests to a kiosk running on :8080.
  server: {
    proxy: {
      '/api': 'http://localhost:8080',
      '/resources': 'http://localhost:8080',
      '/images': 'http://localhost:8080',
    },
  },
  test: {
    environment: 'jsdom',
    // jsdom on a shared machine: role queries over a full keyboard take seconds.
    testTimeout: 30_000,
    include: ['src/**/*.test.{ts,tsx}', 'lint/**/*.test.js'],
    setupFiles: ['src/test/setup.ts'],
  },
});
