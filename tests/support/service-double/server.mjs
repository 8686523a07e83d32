#!/usr/bin/env node
// Runs the service double from the command line:
//   node tests/support/service-double/server.mjs [--port 8080] [--host 127.0.0.1]
//        [--address '{base}/{id}/'] [--tls-cert cert.pem --tls-key key.pem] [--verbose]
//        [--exit-with-stdin]
// When it listens it prints one JSON line on standard output:
//   {"ready":true,"port":8080,"url":"http://127.0.0.1:8080"}
import { parseArgs } from 'node:util';

import { startServiceDouble } from './service.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    address: { type: 'string' },
    'tls-cert': { type: 'string' },
    'tls-key': { type: 'string' },
    verbose: { type: 'boolean', default: false },
    'exit-with-stdin': { type: 'boolean', default: false },
  },
});

const port = Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write(`service-double: bad --port ${values.port}\n`);
  process.exit(2);
}

const d = await startServiceDouble({
  port,
  host: values.host,
  address: values.address ?? null,
  tlsCert: values['tls-cert'],
  tlsKey: values['tls-key'],
  verbose: values.verbose,
});
process.stdout.write(`${JSON.stringify({ ready: true, port: d.port, url: d.url })}\n`);

const stop = async () => {
  await d.close();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
// A test that starts it holds its standard input open; when the test ends
// (however it ends) the pipe closes and the double goes with it.
if (values['exit-with-stdin']) process.stdin.on('end', stop).on('close', stop).resume();
