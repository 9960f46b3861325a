// @vitest-environment node
// The layers of the interface's source: rules modules (.ts) import no component (.tsx), and the lower
// folders (the client, the store, the window's shell, the page-wide helpers and the village's world,
// placement and capture modules) import nothing from a screen's folder.
import { describe, expect, it } from 'vitest';

const LOWER = ['client', 'shell', 'store', 'common', 'village/world', 'village/placement', 'village/capture'];
const SCREENS = [
  'frame', 'agents', 'chat', 'connect', 'guide', 'pages', 'petitions', 'phones', 'settings', 'shop',
  'village/scene', 'village/overlays',
];

// The folder a source path (relative to src, e.g. "village/world/land.ts") belongs to; "" for src itself.
function folderOf(file: string): string {
  const parts = file.split('/');
  if (parts.length === 1) return '';
  return parts[0] === 'village' && parts.length > 2 ? `${parts[0]}/${parts[1]}` : parts[0];
}

function join(dir: string, spec: string): string {
  const out = dir ? dir.split('/') : [];
  for (const part of spec.split('/')) {
    if (part === '..') out.pop();
    else if (part !== '.') out.push(part);
  }
  return out.join('/');
}

// Every relative module a file names: static imports and re-exports, side-effect imports and
// dynamic imports.
function importsOf(text: string): string[] {
  const specs: string[] = [];
  for (const m of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])(\.{1,2}\/[^'"]+)\1/g)) specs.push(m[2]);
  return specs;
}

// The broken rules of a set of sources (path relative to src → text), one line each.
function layerFaults(sources: Record<string, string>): string[] {
  const faults: string[] = [];
  const resolve = (spec: string, from: string): string | null => {
    const base = join(from.split('/').slice(0, -1).join('/'), spec);
    for (const name of [base, `${base}.ts`, `${base}.tsx`]) if (name in sources) return name;
    return null;
  };
  for (const [file, text] of Object.entries(sources)) {
    const folder = folderOf(file);
    if (folder && !LOWER.includes(folder) && !SCREENS.includes(folder)) faults.push(`${file}: folder ${folder} is neither a lower folder nor a screen's`);
    for (const spec of importsOf(text)) {
      const target = resolve(spec, file);
      if (!target) continue; // styles and other files that are not modules
      if (file.endsWith('.ts') && target.endsWith('.tsx')) faults.push(`${file}: a rules module imports the component ${target}`);
      if (LOWER.includes(folder) && SCREENS.includes(folderOf(target))) faults.push(`${file}: lower folder ${folder} imports ${target}`);
    }
  }
  return faults;
}

const raw = import.meta.glob('../../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
const sources = Object.fromEntries(Object.entries(raw).map(([path, text]) => [path.replace('../../src/', ''), text]));

describe('the layers of the interface source', () => {
  it('finds the source', () => {
    expect(Object.keys(sources)).toContain('main.tsx');
    expect(Object.keys(sources)).toContain('village/world/layout.ts');
    expect(Object.keys(sources).length).toBeGreaterThan(100);
  });

  it('holds in src', () => {
    expect(layerFaults(sources)).toEqual([]);
  });

  it.each([
    ['a rules module importing a component', { 'shop/trade.ts': "import { Shop } from './Shop';", 'shop/Shop.tsx': '' }, 'rules module'],
    ['a rules module importing a component in another folder', { 'guide/guidePlan.ts': "import type { X } from '../shop/Shop';", 'shop/Shop.tsx': '' }, 'rules module'],
    ['the world importing a screen', { 'village/world/land.ts': "import { errorText } from '../../settings/settings';", 'settings/settings.ts': '' }, 'lower folder'],
    ['placement importing the scene', { 'village/placement/placement.ts': "export { a } from '../scene/grain';", 'village/scene/grain.ts': '' }, 'lower folder'],
    ['the store importing a screen lazily', { 'store/store.ts': "void import('../chat/files');", 'chat/files.ts': '' }, 'lower folder'],
    ['the client importing a component across lines', { 'client/client.ts': "import {\n  Boot,\n} from '../frame/Boot';", 'frame/Boot.tsx': '' }, 'rules module'],
    ['a folder no layer names', { 'extras/thing.ts': '' }, 'neither'],
  ])('reports %s', (_name, files, fault) => {
    const faults = layerFaults(files);
    expect(faults.length).toBeGreaterThan(0);
    expect(faults.join('\n')).toContain(fault);
  });

  it('lets screens use lower folders and other screens', () => {
    expect(layerFaults({
      'frame/AppShell.tsx': "import { Shop } from '../shop/Shop';\nimport { land } from '../village/world/land';",
      'shop/Shop.tsx': "import { openHelp } from '../guide/guide';",
      'guide/guide.ts': "import { send } from '../common/events';",
      'village/world/land.ts': '',
      'common/events.ts': '',
    })).toEqual([]);
  });
});
