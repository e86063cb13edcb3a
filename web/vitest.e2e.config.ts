import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Browser journeys under tests/web/, run by tests/web/run-e2e inside a private network namespace.
// They live beside the other end-to-end tests; their npm packages come from web/node_modules.
const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  root: here('..'),
  cacheDir: here('node_modules/.vite-e2e'),
  resolve: { alias: { 'playwright-core': here('node_modules/playwright-core') } },
  test: {
    include: ['tests/web/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 240_000,
    hookTimeout: 240_000,
    // One kiosk and one browser at a time: the machine is shared.
    fileParallelism: false,
    // ctest runs each journey file as a test of its own, several at once: no shared results file
    // for them to write over each other.
    cache: false,
  },
});
