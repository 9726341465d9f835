// Refuses built pages that the content-security policy would break (inline scripts, inline
// event handlers, style attributes) and preload hints, which WebKit reports as unused.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';


export function findViolations(html) {
  const out = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\bsrc\s*=/.test(m[1])) out.push('inline script');
    else if (m[2].trim() !== '') out.push('script with a body');
  }
  if (/<[a-z][^>]*\sstyle\s*=/i.test(html)) out.push('style attribute');
  if (/<[a-z][^>]*\son[a-z]+\s*=/i.test(html)) out.push('inline event handler');
  if (/javascript:/i.test(html)) out.push('javascript: URL');
  if (/<link\b[^>]*\brel\s*=\s*["']?(module)?preload\b/i.test(html)) out.push('preload link');
  return out;
}

// Usage: node scripts/check-dist.js [folder]; the folder defaults to web/dist.
if (process.argv[1] === import.meta.filename) {
  const dist = process.argv[2] ?? join(import.meta.dirname, '..', 'dist');
  let bad = 0;
  for (const name of readdirSync(dist).filter((n) => n.endsWith('.html'))) {
    for (const v of findViolations(readFileSync(join(dist, name), 'utf8'))) {
      console.error(`${join(dist, name)}: ${v}`);
      bad++;
    }
  }
  if (bad) process.exit(1);
}
