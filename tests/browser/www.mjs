// Imports the page's modules into Node. They are plain .js files outside any package, which
// older Node versions load as CommonJS, so they are copied next to a package.json that says
// they are modules.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const WWW = path.join(ROOT, 'www');

let copy;

export async function loadWww(name) {
  if (!copy) {
    copy = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-www-'));
    fs.cpSync(path.join(WWW, 'js'), copy, { recursive: true });
    fs.writeFileSync(path.join(copy, 'package.json'), '{"type":"module"}\n');
    process.on('exit', () => fs.rmSync(copy, { recursive: true, force: true }));
  }
  return import(pathToFileURL(path.join(copy, name)).href);
}
