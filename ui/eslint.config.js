// The page's lint rules, with the import zones of its folders:
// api < lib < components < screens, and app (the state areas) beside components;
// only app/App.tsx, the layout, puts screens and components together.
import js from '@eslint/js';
import globals from 'globals';
import tseslint from 'typescript-eslint';

/**
 * Files in `files` may not import what `what` names: gitignore-style patterns of the import
 * text, or { regex } for a relative path's shape.
 */
const zone = (files, what, message, ignores = []) => ({
  files,
  ignores,
  rules: {
    'no-restricted-imports': ['error', { patterns: [{ ...(Array.isArray(what) ? { group: what } : what), message }] }],
  },
});

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  { files: ['**/*.{js,mjs}'], languageOptions: { globals: globals.node } },
  // The browser and window tests hand functions to the page, which run there.
  { files: ['tests/{browser,window}/**'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ['tests/browser/fake-bridge.js'], languageOptions: { globals: globals.browser, sourceType: 'script' } },
  {
    files: ['**/*.{ts,tsx}'],
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  zone(
    ['src/api/**'],
    ['**/lib/*', '**/components/*', '**/app/*', '**/screens/*', '**/screens/**'],
    'api/ is the bridge and the typed client: it knows nothing of the page above it.',
  ),
  zone(
    ['src/lib/**'],
    ['**/components/*', '**/app/*', '**/screens/*', '**/screens/**'],
    'lib/ is logic and hooks the screens share: no components, state areas or screens.',
  ),
  zone(
    ['src/components/**'],
    ['**/app/*', '**/screens/*', '**/screens/**'],
    'components/ take what they show as props: no state areas, no screens.',
  ),
  zone(
    ['src/app/**'],
    ['**/screens/*', '**/screens/**', '**/components/*'],
    'The state areas hold no view: only app/App.tsx puts the screens together.',
    ['src/app/App.tsx'],
  ),
  // A screen reads the state areas and shared pieces, not another screen or the app's layout; its own
  // pieces live in its folder (screens/editor/ for Editor.tsx).
  zone(
    ['src/screens/*.tsx'],
    { regex: String.raw`^\./[^/]+$|(^|/)app/App(Provider)?$` },
    "A screen imports no other screen, nor the app's layout.",
  ),
  zone(
    ['src/screens/*/**'],
    { regex: String.raw`^\.\./[^./][^/]*$|(^|/)app/App(Provider)?$` },
    "A screen's piece imports no other screen, nor the app's layout.",
  ),
);
