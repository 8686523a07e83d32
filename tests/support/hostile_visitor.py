"""A visitor with a WebRTC stack of its own (aiortc) that attacks the node.

Usage (Debian's /usr/bin/python3 with python3-aiortc, inside the test's
network namespace):

    hostile_visitor.py --service URL --node ID <attack> [options]

The visit is offered through the service (POST /v1/visit/<node ID>), as the
visitor client does. Progress goes to standard output as JSON lines; the
last one is {"result": {...}} or {"error": "..."}.

Attacks (one subcommand each; add more as functions in ATTACKS):
  closed-flood   opens channels the node closes at once (labels of the
                 "ambrel-" family it does not serve), never resets its side
                 of them, and keeps sending on their streams.
  forward-tsn    a large message with one fragment withheld, abandoned by
                 FORWARD-TSN while partial reliability is forced on
                 (--variant 1..5, see FORWARD_TSN_VARIANTS).
  add-streams    asks the node to add 64000 outgoing streams.
  reset-all      opens fetch channels, then resets all its streams at once.
  honest-fetch   not an attack: fetches "/" over a fetch channel, for the
                 honest visit beside an attacking one.
"""
import argparse
import asyncio
import json
import struct
import sys
import time
import urllib.request

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc import rtcsctptransport as sctp

PPID_BINARY = 53
reset_seen = set()  # streams the node reset
PPID_STRING = 51


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def post_offer(service, node, sdp):
    req = urllib.request.Request(
        f"{service.rstrip('/')}/v1/visit/{node}",
        data=json.dumps({"sdp": sdp}).encode(),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


async def connect(args, labels, ordered=True):
    """Offers a visit with data channels of the given labels; returns the
    peer connection and the channels once they are open (those the node
    closes at once may never report open)."""
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channels = [pc.createDataChannel(label, ordered=ordered) for label in labels]
    await pc.setLocalDescription(await pc.createOffer())
    loop = asyncio.get_running_loop()
    reply = await loop.run_in_executor(None, post_offer, args.service, args.node, pc.localDescription.sdp)
    if reply.get("type") != "visit-answer":
        raise RuntimeError(f"no answer: {reply}")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=reply["sdp"], type="answer"))
    end = time.monotonic() + 30
    while pc.sctp is None or pc.sctp.state != "connected":
        if time.monotonic() > end:
            raise RuntimeError("SCTP never connected")
        await asyncio.sleep(0.05)
    return pc, channels


async def drain(transport, most=200):
    """Waits until aiortc's own outbound queue is short again, so that what
    is measured is the node and not aiortc."""
    while len(transport._outbound_queue) + len(transport._sent_queue) > most:
        if transport.state != "connected":
            return
        await asyncio.sleep(0.005)


def silence_resets():
    """Answers the node's outgoing stream reset with "success" only, never
    resetting its own side: the node's closed channels stay half open.
    Installed on the class before connecting: the node resets a refused
    channel as soon as its open arrives, which can be before connect()
    returns."""
    original = sctp.RTCSctpTransport._receive_reconfig_param

    async def receive_reconfig_param(transport, param):
        if isinstance(param, sctp.StreamResetOutgoingParam):
            for stream_id in param.streams:
                transport._inbound_streams.pop(stream_id, None)
            response = sctp.StreamResetResponseParam(response_sequence=param.request_sequence, result=1)
            transport._reconfig_response_seq = param.request_sequence
            reset_seen.update(param.streams)
            await transport._send_reconfig_param(response)
            return
        await original(transport, param)

    sctp.RTCSctpTransport._receive_reconfig_param = receive_reconfig_param


async def closed_flood(args):
    labels = [f"ambrel-nothing-v{i}" for i in range(args.channels)]
    # The aiortc answerer side would also close them: never let it.
    silence_resets()
    pc, channels = await connect(args, labels)
    transport = pc.sctp
    # Until every channel has its stream and the node has closed them all
    # (its resets came).
    end = time.monotonic() + 10
    while time.monotonic() < end and (
        any(ch.id is None for ch in channels) or len(reset_seen) < len(channels)
    ):
        await asyncio.sleep(0.05)
    streams = [ch.id for ch in channels if ch.id is not None]
    out({"streams": streams})
    payload = b"\xab" * 16384
    sent = 0
    end = time.monotonic() + args.seconds
    next_report = time.monotonic() + 1
    while time.monotonic() < end and transport.state == "connected":
        for sid in streams:
            await transport._send(sid, PPID_BINARY, payload)
            sent += len(payload)
        await drain(transport)
        if time.monotonic() >= next_report:
            out({"sent": sent, "sctp": transport.state})
            next_report += 1
    result = {"sent": sent, "sctp": transport.state, "node_resets": sorted(reset_seen)}
    await pc.close()
    return result


# The partial-reliability variants: how the large message is cut and what
# the FORWARD-TSN then says.
#   1 an unordered 900 KiB message, one middle fragment withheld, abandoned
#   2 as 1, with a newer unordered message queued behind it
#   3 as 2, ordered
#   4 as 1, the FORWARD-TSN two TSNs short of the message's end
#   5 an unordered 200 KiB message (below the node's limit), one fragment
#     withheld, abandoned, a newer message behind it
FORWARD_TSN_VARIANTS = {
    1: dict(size=900 * 1024, ordered=False, newer=False, short=0),
    2: dict(size=900 * 1024, ordered=False, newer=True, short=0),
    3: dict(size=900 * 1024, ordered=True, newer=True, short=0),
    4: dict(size=900 * 1024, ordered=False, newer=False, short=2),
    5: dict(size=200 * 1024, ordered=False, newer=True, short=0),
}


async def forward_tsn(args):
    v = FORWARD_TSN_VARIANTS[args.variant]
    pc, channels = await connect(args, ["ambrel-fetch-v1"], ordered=v["ordered"])
    transport = pc.sctp
    ch = channels[0]
    while ch.readyState != "open":
        await asyncio.sleep(0.05)
    # Partial reliability whatever the node offered.
    transport._remote_partial_reliability = True
    first = transport._local_tsn
    count = -(-v["size"] // sctp.USERDATA_MAX_LENGTH)
    withheld = (first + count // 2) % (1 << 32)
    send_chunk = transport._send_chunk

    async def holding_back(chunk):
        if isinstance(chunk, sctp.DataChunk) and chunk.tsn == withheld:
            return  # never arrives, first time or retransmitted
        if isinstance(chunk, sctp.ForwardTsnChunk) and v["short"]:
            chunk.cumulative_tsn = (chunk.cumulative_tsn - v["short"]) % (1 << 32)
        await send_chunk(chunk)

    transport._send_chunk = holding_back
    await transport._send(ch.id, PPID_BINARY, b"\x5a" * v["size"], max_retransmits=0, ordered=v["ordered"])
    if v["newer"]:
        await transport._send(ch.id, PPID_STRING, b'{"v":1,"type":"get","path":"/"}', ordered=v["ordered"])
    end = time.monotonic() + args.seconds
    while time.monotonic() < end and transport.state == "connected":
        await asyncio.sleep(0.1)
    result = {"sctp": transport.state, "withheld": withheld, "variant": args.variant}
    await pc.close()
    return result


async def add_streams(args):
    pc, channels = await connect(args, ["ambrel-fetch-v1"])
    transport = pc.sctp
    answers = []
    original = transport._receive_reconfig_param

    async def receive_reconfig_param(param):
        if isinstance(param, sctp.StreamResetResponseParam):
            answers.append(param.result)
        await original(param)

    transport._receive_reconfig_param = receive_reconfig_param
    # "Add Incoming Streams": the node's outgoing streams.
    body = struct.pack("!LHH", transport._reconfig_request_seq, 64000, 0)
    chunk = sctp.ReconfigChunk()
    chunk.params.append((18, body))
    await transport._send_chunk(chunk)
    await asyncio.sleep(args.seconds)
    result = {"answers": answers, "sctp": transport.state}
    await pc.close()
    return result


async def reset_all(args):
    pc, channels = await connect(args, ["ambrel-fetch-v1", "ambrel-fetch-v1", "ambrel-fetch-v1"])
    transport = pc.sctp
    closed = []
    for ch in channels:
        ch.on("close", lambda ch=ch: closed.append(ch.id))
    while any(ch.readyState != "open" for ch in channels):
        await asyncio.sleep(0.05)
    param = sctp.StreamResetOutgoingParam(
        request_sequence=transport._reconfig_request_seq,
        response_sequence=transport._reconfig_response_seq,
        last_tsn=sctp.tsn_minus_one(transport._local_tsn),
        streams=[],
    )
    await transport._send_reconfig_param(param)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end and len(closed) < len(channels):
        await asyncio.sleep(0.05)
    result = {"closed": sorted(closed), "sctp": transport.state}
    await pc.close()
    return result


async def honest_fetch(args):
    pc, channels = await connect(args, ["ambrel-fetch-v1"])
    ch = channels[0]
    got = asyncio.Queue()
    ch.on("message", got.put_nowait)
    while ch.readyState != "open":
        await asyncio.sleep(0.05)
    ch.send(json.dumps({"v": 1, "type": "get", "path": "/"}))
    head = json.loads(await asyncio.wait_for(got.get(), 20))
    body = b""
    while True:
        m = await asyncio.wait_for(got.get(), 20)
        if isinstance(m, str):
            done = json.loads(m)
            break
        body += m
    await pc.close()
    return {"head": head, "bytes": len(body), "done": done.get("type")}


ATTACKS = {
    "closed-flood": closed_flood,
    "forward-tsn": forward_tsn,
    "add-streams": add_streams,
    "reset-all": reset_all,
    "honest-fetch": honest_fetch,
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--service", required=True)
    p.add_argument("--node", required=True)
    sub = p.add_subparsers(dest="attack", required=True)
    flood = sub.add_parser("closed-flood")
    flood.add_argument("--channels", type=int, default=12)
    flood.add_argument("--seconds", type=float, default=20)
    ftsn = sub.add_parser("forward-tsn")
    ftsn.add_argument("--variant", type=int, choices=sorted(FORWARD_TSN_VARIANTS), default=2)
    ftsn.add_argument("--seconds", type=float, default=8)
    adds = sub.add_parser("add-streams")
    adds.add_argument("--seconds", type=float, default=3)
    rall = sub.add_parser("reset-all")
    rall.add_argument("--seconds", type=float, default=10)
    sub.add_parser("honest-fetch")
    args = p.parse_args()
    try:
        result = asyncio.run(ATTACKS[args.attack](args))
        out({"result": result})
    except Exception as e:  # noqa: BLE001 - reported to the test
        out({"error": repr(e)})


if __name__ == "__main__":
    main()
