// One visit of the path benchmark in headless Firefox: loads the service's
// page, visits the node through it and fetches one file, then prints what
// bench/path_visit.mjs measured as one JSON line. Run inside the visitor's
// network namespace (puppeteer-core talks to Firefox over a WebSocket on
// that namespace's loopback):
//   node firefox_path_visit.mjs <service url> <node id> <file> <ICE servers as JSON>
import { launchFirefox } from '../tests/support/rtc_harness.mjs';
import { VISIT_AND_FETCH } from './path_visit.mjs';

const [service, nodeId, file, iceServers] = process.argv.slice(2);
if (!service || !nodeId || !file) {
  console.error('usage: firefox_path_visit.mjs <service url> <node id> <file> [ICE servers as JSON]');
  process.exit(2);
}
const ff = await launchFirefox(null);
try {
  await ff.page.goto(service + '/');
  const r = await ff.page.evaluate(VISIT_AND_FETCH, { nodeId, file, iceServers: JSON.parse(iceServers || '[]') });
  console.log(JSON.stringify(r));
} finally {
  await ff.close();
}
