// Serves the site frame's requests from the node: each request is handed to
// the visitor page, which fetches it over a WebRTC fetch channel.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  const scope = new URL(self.registration.scope);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return;
  if (e.request.method !== 'GET') return;
  e.respondWith(fromNode(url.pathname, scope));
});

async function fromNode(pathname, scope) {
  const shellPath = scope.pathname.replace(/site\/$/, '');
  const all = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const shell = all.find((c) => new URL(c.url).pathname === shellPath);
  if (!shell) {
    const sitePath = pathname.slice(scope.pathname.length - 1);
    return Response.redirect(`${shellPath}#${sitePath}`, 302);
  }
  const ch = new MessageChannel();
  const reply = new Promise((resolve) => {
    ch.port1.onmessage = (m) => resolve(m.data);
  });
  shell.postMessage({ type: 'fetch', path: pathname }, [ch.port2]);
  const r = await reply;
  if (r.status !== 200) {
    return new Response(r.status === 404 ? 'Not found' : new TextDecoder().decode(r.body), {
      status: r.status,
      headers: { 'Content-Type': 'text/plain; charset=utf-8' },
    });
  }
  return new Response(r.body, { status: 200, headers: { 'Content-Type': r.contentType } });
}
