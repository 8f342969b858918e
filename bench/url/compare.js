'use strict';
// Runs url_bench's BM_ParseHref and Node's URL on the same corpus, in the same
// run, and prints our throughput as a ratio to Node's (goal: at least 1.0).
// Both sides count CPU time, so a busy machine skews the figure less.
//   node bench/url/compare.js <url_bench executable>

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const bench = process.argv[2];
if (!bench) {
  console.error('usage: compare.js <url_bench>');
  process.exit(2);
}
const corpusPath = path.join(__dirname, 'corpus.txt');
const corpus = fs.readFileSync(corpusPath, 'utf8').split('\n').filter((line) => line.length > 0);

function nodeItemsPerSecond() {
  let sink = 0;
  const round = () => {
    for (const line of corpus) {
      let href = '';
      try {
        href = new URL(line).href;
      } catch (e) {
        // Failures count like successes, as in the C++ benchmark.
      }
      sink += href.length;
    }
  };
  for (let i = 0; i < 200; ++i) round();  // warm-up, so the JIT has done its work
  const results = [];
  for (let attempt = 0; attempt < 5; ++attempt) {
    // CPU time, as Google Benchmark reports it: the machine may be busy.
    let rounds = 0;
    const start = process.cpuUsage();
    let elapsed = 0;
    while (elapsed < 400_000) {
      round();
      ++rounds;
      const used = process.cpuUsage(start);
      elapsed = used.user + used.system;
    }
    results.push((rounds * corpus.length) / (elapsed / 1e6));
  }
  if (sink === 0) console.log('');
  results.sort((a, b) => a - b);
  return results[2];  // the median of five, like the C++ side
}

function oursItemsPerSecond() {
  const output = execFileSync(bench, ['--benchmark_filter=^BM_ParseHref', '--benchmark_format=json',
    '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true'],
  { env: { ...process.env, TAVO_URL_CORPUS: corpusPath }, maxBuffer: 1 << 24 });
  const report = JSON.parse(output.toString('utf8'));
  const median = report.benchmarks.find((b) => b.aggregate_name === 'median') || report.benchmarks[0];
  return median.items_per_second;
}

const ours = oursItemsPerSecond();
const node = nodeItemsPerSecond();
console.log(`corpus: ${corpus.length} addresses`);
console.log(`ours: ${(ours / 1e6).toFixed(2)} M addresses/s (${(1e9 / ours).toFixed(0)} ns each)`);
console.log(`node ${process.version}: ${(node / 1e6).toFixed(2)} M addresses/s (${(1e9 / node).toFixed(0)} ns each)`);
console.log(`ratio ours/node: ${(ours / node).toFixed(2)}`);
