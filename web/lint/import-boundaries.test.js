import { RuleTester } from 'eslint';
import { resolve } from 'node:path';
import { describe, it } from 'vitest';
import { importBoundaries } from './import-boundaries.js';

RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

const src = (p) => resolve(import.meta.dirname, '../src', p);
const tester = new RuleTester({ languageOptions: { ecmaVersion: 2022, sourceType: 'module' } });

tester.run('import-boundaries', importBoundaries, {
  valid: [
    { filename: src('ordering/A.tsx'), code: "import { api } from '../api/client.ts';" },
    { filename: src('ordering/A.tsx'), code: "import { Key } from '../shared/widgets.tsx';" },
    { filename: src('ordering/A.tsx'), code: "import { b } from './B.tsx'; import x from 'react';" },
    { filename: src('setup/A.test.tsx'), code: "import { renderAt } from '../test/render.tsx';" },
    { filename: src('shared/a.ts'), code: "import { api } from '../api/client.ts';" },
    { filename: src('App.tsx'), code: "import { Setup } from './setup/Setup.tsx';" },
    { filename: src('test/render.tsx'), code: "import { routes } from '../App.tsx';" },
    { filename: src('api/client.ts'), code: "const r = await fetch('/api/health');" },
    { filename: src('shared/a.test.ts'), code: "vi.stubGlobal('fetch', fake); const f = obj.fetch(1);" },
  ],
  invalid: [
    { filename: src('printkiosk/A.tsx'), code: "import { useImage } from '../ordering/Preview.tsx';", errors: 1 },
    { filename: src('setup/A.tsx'), code: "export { orderRef } from '../printkiosk/OrderDetails.tsx';", errors: 1 },
    { filename: src('setup/A.tsx'), code: "const m = import('../enrolment/machine.ts');", errors: 1 },
    { filename: src('setup/A.tsx'), code: "import { renderAt } from '../test/render.tsx';", errors: 1 },
    { filename: src('ordering/A.tsx'), code: "import { routes } from '../App.tsx';", errors: 1 },
    { filename: src('ordering/deep/A.tsx'), code: "import { x } from '../../setup/flash.ts';", errors: 1 },
    { filename: src('shared/a.ts'), code: "import { x } from '../ordering/NameEntry.tsx';", errors: 1 },
    { filename: src('api/a.ts'), code: "import { x } from '../shared/widgets.tsx';", errors: 1 },
    // The server is reached through api/ only, wherever else the call sits.
    ...[
      ['shared/restart.ts', "const r = await fetch('/api/health');"],
      ['setup/A.tsx', "window.fetch('/api/sync');"],
      ['main.tsx', "navigator.sendBeacon('/api/screen/alive');"],
      ['ordering/A.tsx', "const x = new XMLHttpRequest();"],
      ['printkiosk/A.tsx', "const s = new globalThis.EventSource('/api/events');"],
    ].map(([file, code]) => ({ filename: src(file), code, errors: [{ messageId: 'server' }] })),
  ],
});
