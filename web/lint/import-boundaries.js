// Which folder of src/ may import from which. Screens are grouped by journey (ordering, printkiosk,
// enrolment, setup, and any new folder); a journey builds on the API client and the shared widgets
// only, so one journey can change or go without touching another. Test files may also use src/test/.
// Only api/ talks to the server, so a call made anywhere else cannot slip past this rule unseen.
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

// The browser's ways of reaching a server, called bare or through the global object.
const SERVER_CALLS = new Set(['fetch', 'XMLHttpRequest', 'EventSource', 'WebSocket', 'sendBeacon']);
const GLOBALS = new Set(['window', 'globalThis', 'self', 'navigator']);

/** The name of the server call `callee` makes, or null. */
function serverCall(callee) {
  if (callee.type === 'Identifier') return SERVER_CALLS.has(callee.name) ? callee.name : null;
  if (callee.type !== 'MemberExpression' || callee.computed) return null;
  const { object, property } = callee;
  if (object.type !== 'Identifier' || !GLOBALS.has(object.name) || property.type !== 'Identifier') return null;
  return SERVER_CALLS.has(property.name) ? property.name : null;
}

export const importBoundaries = {
  meta: {
    type: 'problem',
    docs: { description: 'journey folders import only from api/, shared/ and themselves; only api/ calls the server' },
    schema: [],
    messages: {
      crossing: '{{from}}/ may not import from {{to}} (only {{allowed}}): move what both need into shared/',
      server: '{{call}} outside api/: call the server through api/client.ts',
    },
  },
  create(context) {
    const file = context.filename;
    const from = topFolder(file);
    const server = (node) => {
      const call = serverCall(node.callee);
      if (call !== null) context.report({ node, messageId: 'server', data: { call } });
    };
    const calls = from === null || from === 'api' ? {} : { CallExpression: server, NewExpression: server };
    const ok = allowed(from, /\.test\.tsx?$/.test(file));
    if (ok === null) return calls;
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
      ...calls,
      ImportDeclaration: check,
      ExportNamedDeclaration: check,
      ExportAllDeclaration: check,
      ImportExpression: check,
    };
  },
};

export default { rules: { 'import-boundaries': importBoundaries } };
