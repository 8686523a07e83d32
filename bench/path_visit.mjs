// The browser side of one visit in the path benchmark, by script: offers one
// fetch channel, answers through the service, fetches one file and hashes
// it. Shared by the Chromium bench/path_bench.mjs drives itself and the
// Firefox bench/firefox_path_visit.mjs drives inside the visitor's namespace.
export const VISIT_AND_FETCH = async ({ nodeId, file, iceServers }) => {
  const pc = new RTCPeerConnection({ iceServers });
  const dc = pc.createDataChannel('ambrel-fetch-v1');
  dc.binaryType = 'arraybuffer';
  const opened = new Promise((r) => (dc.onopen = () => r(performance.now())));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => { const t = setTimeout(r, 3000); pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') { clearTimeout(t); r(); } }; });
  const res = await fetch('/v1/visit/' + nodeId, { method: 'POST', body: JSON.stringify({ sdp: pc.localDescription.sdp }) });
  const reply = await res.json();
  if (reply.type !== 'visit-answer') throw new Error('no answer: ' + reply.type);
  const tAnswer = performance.now();
  await pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
  const tOpen = await opened;
  const chunks = [];
  let bytes = 0;
  const t0 = performance.now();
  const done = new Promise((resolve) => (dc.onmessage = (e) => {
    if (typeof e.data === 'string') {
      if (JSON.parse(e.data).type === 'done') resolve(performance.now());
    } else {
      chunks.push(new Uint8Array(e.data));
      bytes += e.data.byteLength;
    }
  }));
  dc.send(JSON.stringify({ v: 1, type: 'get', path: file }));
  const t1 = await done;
  // FNV-1a (the page is no secure context: no WebCrypto across the path).
  let h = 0x811c9dc5;
  for (const c of chunks) for (let i = 0; i < c.length; i++) h = Math.imul(h ^ c[i], 0x01000193);
  const digest = bytes + ':' + (h >>> 0).toString(16);
  pc.close();
  return { answerToOpenMs: tOpen - tAnswer, ms: t1 - t0, bytes, digest };
};
