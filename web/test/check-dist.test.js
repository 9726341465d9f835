import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { findViolations } from '../scripts/check-dist.js';

const cases = [
  ['a module script by src', '<script type="module" crossorigin src="./assets/index-abc.js"></script>', []],
  ['an inline script', '<script>alert(1)</script>', ['inline script']],
  ['an inline module', '<script type="module">import "./x.js"</script>', ['inline script']],
  ['a script with src and a body', '<script src="./a.js">alert(1)</script>', ['script with a body']],
  ['a style attribute', '<div class="a" style="color:red"></div>', ['style attribute']],
  ['an inline handler', '<img src="x" onerror="alert(1)">', ['inline event handler']],
  ['a javascript: link', '<a href="javascript:alert(1)">x</a>', ['javascript: URL']],
  ['a module preload', '<link rel="modulepreload" crossorigin href="./assets/api-abc.js">', ['preload link']],
  ['a preload', '<link rel=preload as="script" href="./a.js">', ['preload link']],
  ['a style sheet link', '<link rel="stylesheet" crossorigin href="./assets/styles-abc.css">', []],
  ['data attributes that merely contain the words', '<div data-style="x" data-onx="y"></div>', []],
];
for (const [name, html, want] of cases) {
  test(`build check: ${name}`, () => assert.deepEqual(findViolations(html), want));
}

test('the built pages: all six, each with only external scripts', () => {
  const dist = join(import.meta.dirname, '..', 'dist');
  const pages = readdirSync(dist).filter((n) => n.endsWith('.html')).sort();
  assert.deepEqual(pages, ['index.html', 'overlay.html', 'preview.html', 'recording.html', 'result.html', 'toast.html']);
  for (const name of pages) {
    const html = readFileSync(join(dist, name), 'utf8');
    assert.deepEqual(findViolations(html), [], name);
    assert.match(html, /<script type="module" crossorigin src="\.\/assets\/[\w-]+-[\w-]{8}\.js"><\/script>/, name);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\.\/assets\/styles-[\w-]{8}\.css">/, name);
  }
});
