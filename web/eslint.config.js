import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import boundaries from './lint/import-boundaries.js';

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { 'react-hooks': reactHooks, pexa: boundaries },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // State set from a finished request inside an effect is the normal data-loading pattern here.
      'react-hooks/set-state-in-effect': 'off',
      // shared/load.ts's guarded effect takes its dependencies as useEffect does.
      'react-hooks/exhaustive-deps': ['warn', { additionalHooks: '^useGuardedEffect$' }],
      'pexa/import-boundaries': 'error',
    },
  },
);
