// Runs one browser test file of the launcher page under node's test runner,
// or reports clearly that it is skipped when Chromium or playwright-core is
// missing (exit status 77, which ctest counts as skipped).
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { missingPrerequisite } = require('./harness');

const files = process.argv.slice(2).map((file) => path.resolve(__dirname, file));
const missing = missingPrerequisite();
if (missing) {
  // The test command installs every prerequisite: there a missing one fails.
  if (process.env.TAVO_TESTS_REQUIRE_ALL) {
    console.log(`FAILED: missing prerequisite: ${missing}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${missing}`);
  process.exit(77);
}
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=spec', ...files], { stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
