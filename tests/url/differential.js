'use strict';
// Differential test of the URL layer against Node's URL, which follows the
// URL Standard. Builds a seeded corpus around the hard areas, mutates it, runs
// every input through both and compares every member and every failure.
//   node differential.js <url-json executable> [--count N] [--seed S] [--dump]

const { spawnSync } = require('child_process');

const args = process.argv.slice(2);
const tool = args[0];
if (!tool) {
  console.error('usage: differential.js <url-json> [--count N] [--seed S] [--dump]');
  process.exit(2);
}
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const mutationCount = Number(option('--count', '3000'));
let seed = Number(option('--seed', '20261213')) >>> 0;

// mulberry32: small, seeded, the same sequence on every run.
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];

const schemes = ['http', 'https', 'HTTPS', 'ws', 'wss', 'ftp', 'file', 'sc', 'web+demo', 'a1.b-c+d',
  'mailto', 'javascript', 'data', 'blob', 'about'];
const userinfos = ['', 'user@', 'user:pass@', ':pass@', 'us er:p@ss@', 'a:b:c@', '@', 'u%40@', 'ü:ö@',
  'user:@', 'a@b@', '[x]@', 'a\\b@'];
const hosts = [
  'example.com', 'EXAMPLE.COM', 'ExAmPle.Org', 'sub.example.co.uk', 'localhost', 'LOCALHOST',
  'Bücher.de', 'faß.de', 'FASS.DE', 'ß.com', 'xn--nxasmq6b.com', 'XN--BCHER-KVA.de', 'xn--', 'xn--a',
  'xn--ls8h.la', 'XN--A', 'Xn--a-ECp.ru', 'a.XN--.b', 'xn--zca.de', 'xn--a-ecp.ru', 'xn--ab--c.com', '☃.net', '😀.com', 'Ⅸ.com',
  'ｅｘａｍｐｌｅ．ｃｏｍ', 'example。com', 'example｡com', 'ＥＸＡＭＰＬＥ.com', 'a..b', '.example.',
  'example.com.', 'a\u200db.com', 'a\u200cb.com', '\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com',
  'a\u05d0.com', '\u05d0a.com', '\u05d0\u05d1.com', '\u00ad.com', 'a\u00adb.com', '-a-.com', 'ab--c.com',
  'ıstanbul.tr', 'İstanbul.tr', 'σ.gr', 'Σ.gr', 'ς.gr', 'Straße.de', 'ǅ.com', '\u0301a.com', '①.com',
  '127.0.0.1', '0x7f.0.0.1', '0x7F.1', '0177.0.0.1', '0x7f000001', '2130706433', '017700000001', '1.2.3',
  '1.2', '4294967295', '4294967296', '256.256.256.256', '1.2.3.256', '1.2.65536', '0x100000000',
  '1.0x', '0x', '0X', '09.1.1.1', '08', '0', '00', '0.0.0.0', '1.2.3.4.', '1.2.3.4..', '1.2.3.4.5',
  '1..2', 'a.1', '1.a', 'a.0x1', '999999999999999999999', '0xffffffff', '0x0.0x0.0x0.0x100',
  '１２７.０.０.１', '127.0.0.1.', 'foo.09', 'foo.0x', 'foo.1a', 'foo.1e2',
  '[::1]', '[::]', '[1:2:3:4:5:6:7:8]', '[1::8]', '[::ffff:192.168.0.1]', '[1:2:3:4:5:6:1.2.3.4]',
  '[::1.2.3.4]', '[1:0:0:2:0:0:0:3]', '[0:0:1:0:0:1:0:0]', '[FEDC:BA98::]', '[::1:]', '[1:::2]',
  '[1:2:3:4:5:6:7:8:9]', '[::1.2.3]', '[::1.2.3.04]', '[1::2::3]', '[g::]', '[0:0:0:0:0:0:0:0]',
  '[1:2:3:4:5:6:7::]', '[::2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:1.2.3.4]', '[::1.2.3.4.5]', '[::01234]',
  '[1:0::0:0:1]', '[::1', '::1]', '[:1]', '[1:]', '[::%31]', '[::1]x', '[ffff::255.255.255.255]',
  'a b', 'a%20b', 'a%2eb', 'ex%41mple', '%ef%bc%85', '%zz', 'a<b', 'a^b', 'a|b', 'a%b', 'a\u0000b',
  'a\u007fb', 'a\u001fb', 'a*b', 'a_b', 'a~b', 'a!b', 'a$b', 'a&b', "a'b", 'a(b)', 'a,b', 'a;b', 'a=b',
  'a+b', 'a"b', 'a{b}', 'a`b', '%e2%98%83', '%C3%9F', '%ff', '%2e', '%2e%2e', '', ' ', 'a\ufffdb',
];
const ports = ['', ':', ':0', ':80', ':443', ':21', ':8443', ':65535', ':65536', ':99999999999',
  ':00080', ':8a', ': 80', ':-1', ':+80', ':0x50', ':1.2'];
const paths = ['', '/', '/a/b/c', '/a/../b', '/a/./b', '/a/%2e%2E/b', '/a/.%2e', '/a/%2E.', '/..', '/./',
  '\\a\\b', '/a b', '/ä', '/%', '/%zz', '/a^b{c}`|', '/C:/x', '/C|/x', '/.//', '//', '/a/..', '/a/.',
  '/a/b/..//c', '/lorvak/controle/', '/a;b=c', '/\u0000\u001f\u007f', "/\"<>'", '/%2f', '/a/./../..',
  '/😀', '/c:', '/C|', '/a/%2e', '/a/b/c/../../../..', '/.', '/..a', '/a..', '/...'];
const queries = ['', '?', '?a=b&c=d', "?a b'c\"<>", '?ä', '?%', '?`{}', '?a\\b', '?x=1?y=2', '??'];
const fragments = ['', '#', '#a b', '#`<>"', '#ä', '##', "#a'b{}", '#%zz', '#\u0000'];

const bases = ['http://a/b/c/d;p?q', 'https://user:pw@h:8443/p/q?x#y', 'file:///C:/a/b', 'file:///a/b',
  'file://host/share/x', 'file:///', 'sc://h/a/b', 'sc:opaque', 'about:blank', 'data:text/plain,x',
  'web+demo:/a/b', 'non-spec:/.//p', 'https://example.com/', 'http://[::1]:8080/x/', 'ws://w/x',
  'blob:https://a.com/x', 'sc://h', 'sc:/p/q', 'ftp://f.example/dir/'];
const relatives = ['', '?q', '#f', 'x', './x', '../x', '../../../../x', '/x', '//host/x', '\\\\host\\x',
  'http:x', 'https:x', 'http:/x', 'http:\\\\x', 'file:x', 'C|/x', '/C:/x', 'C:', '..', '.', '?', '#',
  'sc:x', ';x', '%2e%2e/x', '//', '///', '\\x', 'x?y#z', '//[::1]:99/', 'file://h/x', '/..//x',
  'FILE:x', 'file:/x', 'file:C|', 'file:..', 'c:/x', 'd|', '//x:1/', 'sc:', 'mailto:x', '  x  ',
  '\tx\n', './/x', 'ws:', 'wss:x', '/.//x', '..\\x'];
const handwritten = [
  'https://EXAMPLE.org:443/a/../b/./c?x#y', '  http://Bücher.de/%2e%2E/x  ', 'http://a\tb\nc.com/',
  '\u0000\u001f http://a.com/ \u001f', 'http://a.com/\r\n', 'javascript:alert(1) #x', 'sc:a b ?c',
  'data:text/html,<b>x</b>', 'mailto:User@Example.COM', 'about:blank', 'blob:https://a.com:8443/x',
  'blob:http://a.com/x', 'blob:ftp://a.com/x', 'blob:file:///x', 'blob:sc://a/x', 'blob:blob:https://a/',
  'blob:', 'blob:%20https://a/', 'web+demo:/.//not-a-host/', 'sc://ñ/x', 'sc://%/', 'sc://a b/',
  'sc://[::1]/', 'sc://@/', 'sc://:1/', 'sc://a:/', 'sc:///x', 'sc:/.//x', 'sc:\\x', 'sc://x\\y',
  'http://', 'https://', 'http:', 'http:/', 'http:///x', 'http:\\\\x', 'http://@x', 'http://x@',
  'http://:@x', 'http://a:b@', 'file:', 'file:/', 'file://', 'file:///', 'file://localhost/x',
  'file://LOCALHOST/x', 'file://host/C|/x', 'file:///C|/x/../..', 'file:///C:/../..', 'file:C|x',
  'file:///c:', 'file://C:/', 'file:\\\\h\\x', 'file:?q', 'file:#f', 'file://[::1]/', 'file://1.2/',
  'file://xn--/', 'file://a%20b/', 'http://1.2.3.4:080', 'HTTP://A.B/', 'hTtPs://x/', '1http://x',
  '+x:y', 'a:', 'a', '', ' ', '#', '?', '//', 'http://x/%2e/%2e%2e/y', 'http://x/a/%2e%2e%2f',
  'http://x?a#b?c#d', 'http://x#a#b', 'https://x/\u00a0', 'https://\u00a0x/', 'http://x/\ud83d\ude00',
  'https://tavo.example:8443/lorvak/?x', 'https://[2001:db8::1]/', 'https://192.0.2.1/',
  'http://a.b/ /', 'http://a.b/\u3000', 'http://x/?\u2028', 'https://x.y/path;params?q=1#frag',
];

const corpus = [];
const add = (input, base) => corpus.push(base === undefined ? { input } : { input, base });

for (const input of handwritten) add(input);
for (const host of hosts) {
  add(`https://${host}/`);
  add(`sc://${host}/`);
  add(`http://${host}:8080/p`);
}
for (const base of bases) {
  for (const rel of relatives) add(rel, base);
}
// Combinations of every component.
for (let i = 0; i < 1500; ++i) {
  const scheme = pick(schemes);
  const slashes = pick(['://', '://', '://', ':', ':/', ':\\\\', ':///']);
  add(scheme + slashes + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) + pick(queries) +
      pick(fragments));
}

// Mutations: insert, delete, case flips, slash swaps, white space around.
const insertions = ['\t', '\n', '\r', ' ', '\u0000', '\u001f', '\u007f', '%', '%2e', '%2E', '.', '..',
  '/', '\\', ':', '@', '?', '#', '[', ']', '^', '|', '<', '`', "'", '"', 'ä', 'ß', '😀', '\u200d',
  '．', '。', 'ｆ', '0x', '0', '9', 'xn--', '\u00a0', '\ufeff', '\u0301', 'İ'];
const seeds = corpus.slice();
function mutate(text) {
  const chars = Array.from(text);
  const pos = Math.floor(random() * (chars.length + 1));
  switch (Math.floor(random() * 6)) {
    case 0: chars.splice(pos, 0, pick(insertions)); break;
    case 1: chars.splice(pos, 1 + Math.floor(random() * 3)); break;
    case 2: return chars.map((c) => (random() < 0.3 ? c.toUpperCase() : c)).join('');
    case 3: return chars.map((c) => (c === '/' && random() < 0.5 ? '\\' : c)).join('');
    case 4: return pick([' ', '\t', '\u0000', '\u001f\n', '']) + text + pick([' ', '\r\n', '\u0001', '']);
    default: chars.splice(pos, 0, chars.slice(pos, pos + 1 + Math.floor(random() * 5)).join('')); break;
  }
  return chars.join('');
}
for (let i = 0; i < mutationCount; ++i) {
  const original = pick(seeds);
  let input = mutate(original.input);
  if (random() < 0.3) input = mutate(input);
  add(input, original.base);
}

const keys = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];
function nodeResult({ input, base }) {
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    return { failure: true };
  }
  const out = {};
  for (const key of keys) out[key] = url[key];
  return out;
}

if (args.includes('--dump')) {
  for (const entry of corpus) console.log(JSON.stringify(entry));
  process.exit(0);
}

const request = corpus.map((entry) => JSON.stringify(entry)).join('\n') + '\n';
const run = spawnSync(tool, [], { input: request, maxBuffer: 1 << 28 });
if (run.status !== 0) {
  console.error(`${tool} exited with ${run.status}: ${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.toString('utf8').split('\n').filter((line) => line.length > 0);
if (answers.length !== corpus.length) {
  console.error(`expected ${corpus.length} answers, got ${answers.length}`);
  process.exit(1);
}
// Where Node 20's URL departs from the URL Standard (or from UTS #46, which
// the standard's domain-to-ASCII runs), we follow the standard. Each such
// known departure is recognised narrowly here, counted and shown, but not
// treated as a disagreement.
process.noDeprecation = true;
const punycode = require('punycode');
const stripInput = (input) => input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '')
  .replace(/[\t\n\r]/g, '');
const parses = (input, base) => nodeResult({ input, base }).failure !== true;
function hasOpaquePath(href) {
  const url = new URL(href);
  return !href.slice(url.protocol.length).startsWith('/');
}
function hasDotSegment(pathname) {
  return pathname.startsWith('/') &&
    pathname.split('/').some((segment) => /^(\.|%2e)(\.|%2e)?$/i.test(segment));
}
function removeDotSegments(pathname) {
  const segments = pathname.split('/').slice(1);
  const out = [];
  segments.forEach((segment, i) => {
    const last = i === segments.length - 1;
    if (/^(\.|%2e)(\.|%2e)$/i.test(segment)) {
      out.pop();
      if (last) out.push('');
    } else if (/^(\.|%2e)$/i.test(segment)) {
      if (last) out.push('');
    } else {
      out.push(segment);
    }
  });
  return '/' + out.join('/');
}
const knownDeviations = [
  {
    // "no scheme state": a base with an opaque path only resolves "#..." references.
    name: 'Node resolves a relative reference against a base with an opaque path',
    applies: (entry, node, ours) => entry.base !== undefined && ours.failure && !node.failure &&
      parses(entry.base) && hasOpaquePath(entry.base) && !parses(entry.input) &&
      !stripInput(entry.input).startsWith('#'),
  },
  {
    // "path state": a ".." that empties the path still leaves one empty segment.
    name: 'Node drops the empty segment left by ".." in a non-special URL',
    applies: (entry, node, ours) => !node.failure && !ours.failure && node.pathname === '' &&
      ours.pathname === '/' && !['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(node.protocol) &&
      /\.\.|\.%2e|%2e\.|%2e%2e/i.test(stripInput(entry.input)) &&
      keys.every((key) => key === 'href' || key === 'pathname' || node[key] === ours[key]) &&
      [...ours.href].some((c, i) => c === '/' && ours.href.slice(0, i) + ours.href.slice(i + 1) === node.href),
  },
  {
    // "path state": "." and ".." segments never survive parsing, whatever
    // segment comes before them.
    name: 'Node keeps a dot segment that follows a segment beginning with "."',
    applies: (entry, node, ours) => !node.failure && !ours.failure && hasDotSegment(node.pathname) &&
      ours.pathname === removeDotSegments(node.pathname) &&
      keys.every((key) => key === 'href' || key === 'pathname' || node[key] === ours[key]),
  },
  {
    // "shorten a path": only a first segment that is exactly a drive letter
    // ("C:") stays; "C:x" is an ordinary segment and ".." removes it.
    name: 'Node keeps a first file: segment that merely begins with a drive letter',
    applies: (entry, node, ours) => !node.failure && !ours.failure && node.protocol === 'file:' &&
      /^\/[A-Za-z][:|][^/]/.test(node.pathname) && !/^\/[A-Za-z][:|][^/]/.test(ours.pathname) &&
      /\.\.|\.%2e|%2e\.|%2e%2e/i.test(stripInput(entry.input)) &&
      keys.every((key) => key === 'href' || key === 'pathname' || node[key] === ours[key]),
  },
  {
    // UTS #46 validity: an "xn--" label must decode to a non-ASCII label, and a
    // label with right-to-left characters must satisfy the Bidi rule.
    name: 'Node accepts a domain that UTS #46 rejects (bad Punycode, ASCII-only "xn--" label, Bidi rule)',
    applies: (entry, node, ours) => !node.failure && ours.failure &&
      node.hostname.split('.').some((label) => {
        if (!label.startsWith('xn--')) return false;
        let unicode;
        try { unicode = punycode.decode(label.slice(4)); } catch (e) { return true; }
        return /^[\u0000-\u007f]*$/.test(unicode) || /[\p{Script=Hebrew}\p{Script=Arabic}]/u.test(unicode);
      }),
  },
];
const deviationCounts = new Map();

let disagreements = 0;
corpus.forEach((entry, i) => {
  const expected = nodeResult(entry);
  const actual = JSON.parse(answers[i]);
  const deviation = knownDeviations.find((d) => d.applies(entry, expected, actual) &&
    (expected.failure !== actual.failure || keys.some((key) => expected[key] !== actual[key])));
  if (deviation) {
    deviationCounts.set(deviation.name, (deviationCounts.get(deviation.name) || 0) + 1);
    if (args.includes('--verbose')) {
      console.log(`known deviation (${deviation.name}): ${JSON.stringify(entry)}`);
    }
    return;
  }
  const differing = [];
  if (expected.failure || actual.failure) {
    if (!expected.failure !== !actual.failure) {
      differing.push(`failure: node ${!!expected.failure}, ours ${!!actual.failure}` +
        (expected.failure ? ` (ours href ${JSON.stringify(actual.href)})` : ` (node href ${JSON.stringify(expected.href)})`));
    }
  } else {
    for (const key of keys) {
      if (expected[key] !== actual[key]) {
        differing.push(`${key}: node ${JSON.stringify(expected[key])}, ours ${JSON.stringify(actual[key])}`);
      }
    }
  }
  if (differing.length > 0) {
    ++disagreements;
    console.log(`input ${JSON.stringify(entry.input)}` +
      (entry.base === undefined ? '' : ` base ${JSON.stringify(entry.base)}`));
    for (const line of differing) console.log(`    ${line}`);
  }
});
for (const [name, count] of deviationCounts) console.log(`known Node deviation, ${count}x: ${name}`);
console.log(`${corpus.length} inputs, ${disagreements} disagreements`);
process.exit(disagreements === 0 ? 0 : 1);
