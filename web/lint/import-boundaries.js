// Which folder of src/ may import from which. Screens are grouped by journey (ordering, printkiosk,
// enrolment, setup, and any new folder); a journey builds on the API client and the shared widgets
// only, so one journey can change or go without touching another. Test files may also use src/test/.
import { dirname, relative, resolve, sep } from 'node:path';

const SRC = resolve(import.meta.dirname, '../src');
const BASE = new Set(['api', 'shared']);

/** The top folder under src/ of a path, '' for a file directly in src/, null outside src/. */
function topFolder(path) {
  const rel = relative(SRC, path);
  if (rel.startsWith('..') || rel === '') return null;
  const parts = rel.split(sep);
  return parts.length > 1 ? parts[0] : '';
}

/** The folders a file in `from` may import from, or null for no restriction. */
function allowed(from, isTest) {
  if (from === null || from === '' || from === 'test') return null;
  const ok = new Set(from === 'api' ? ['api'] : from === 'shared' ? ['api', 'shared'] : [...BASE, from]);
  if (isTest) ok.add('test');
  return ok;
}

export const importBoundaries = {
  meta: {
    type: 'problem',
    docs: { description: 'journey folders import only from api/, shared/ and themselves' },
    schema: [],
    messages: {
      crossing: '{{from}}/ may not import from {{to}} (only {{allowed}}): move what both need into shared/',
    },
  },
  create(context) {
    const file = context.filename;
    const from = topFolder(file);
    const ok = allowed(from, /\.test\.tsx?$/.test(file));
    if (ok === null) return {};
    const check = (node) => {
      const source = node.source;
      if (!source || typeof source.value !== 'string' || !source.value.startsWith('.')) return;
      const to = topFolder(resolve(dirname(file), source.value));
      if (to !== null && ok.has(to)) return;
      context.report({
        node: source,
        messageId: 'crossing',
        data: {
          from,
          to: to === null ? 'outside src/' : to === '' ? 'the top of src/' : `${to}/`,
          allowed: [...ok].map((f) => `${f}/`).join(', '),
        },
      });
    };
    return {
      ImportDeclaration: check,
      ExportNamedDeclaration: check,
      ExportAllDeclaration: check,
      ImportExpression: check,
    };
  },
};

export default { rules: { 'import-boundaries': importBoundaries } };
