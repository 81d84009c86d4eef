#!/usr/bin/python3
"""The viewer's WebRTC peer for tests: an independent implementation (aiortc) that offers one
data channel and moves bytes over it. Driven by JSON lines: commands on stdin, events on stdout.

Commands carry an "id"; each is answered by {"event": "done", "id": ...} (with its result) or
{"event": "error", "id": ..., "message": ...}:
  {"op": "offer"}                      -> done with "sdp" (and "candidate" events when trickling)
  {"op": "answer", "sdp": text}
  {"op": "candidate", "candidate": "candidate:..."}
  {"op": "send", "data": base64url}    {"op": "send_text", "text": text}
  {"op": "close_channel"}              {"op": "close"}      {"op": "exit"}
Events without an id: "state" (the connection state), "open", "binary" ("data", base64url),
"text", "channel_closed", "selected" (the nominated pair's "local" and "remote" address and port,
once connected), "candidate" (a trickled one).

Binary data travels in unpadded base64url. Framing of what is sent stays with the caller.
"""

import argparse
import asyncio
import base64
import json
import logging
import sys
import threading

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def candidate_lines(sdp):
    return [line[2:] for line in sdp.splitlines() if line.startswith("a=candidate:")]


class Viewer:
    def __init__(self, args):
        self.args = args
        # No ICE servers: nothing is ever asked of a public address-discovery server.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        # Browsers offer "UDP/DTLS/SCTP webrtc-datachannel" with "a=sctp-port"; aiortc's default is
        # the older "DTLS/SCTP 5000" with "a=sctpmap".
        self.pc._sctpLegacySdp = args.legacy_sdp
        self.channel = self.pc.createDataChannel(args.label, ordered=True)
        self.mid = "0"
        self.selected_sent = False
        self.channel.on("open", lambda: emit("open", label=self.channel.label))
        self.channel.on("message", self.on_message)
        self.channel.on("close", lambda: emit("channel_closed"))
        self.pc.on("connectionstatechange", self.on_state)

    def on_message(self, message):
        if isinstance(message, str):
            emit("text", text=message)
        else:
            emit("binary", data=encode(message))

    def on_state(self):
        state = self.pc.connectionState
        emit("state", state=state)
        if state == "connected" and not self.selected_sent:
            self.selected_sent = True
            self.report_selected()

    def report_selected(self):
        try:
            connection = self.pc.sctp.transport.transport._connection
            pair = connection._nominated.get(1)
        except AttributeError:
            pair = None
        if pair is None:
            emit("selected", local=None, remote=None)
            return
        local, remote = pair.local_candidate, pair.remote_candidate
        emit(
            "selected",
            local={"address": local.host, "port": local.port},
            remote={"address": remote.host, "port": remote.port},
        )

    def offer_sdp(self):
        """The offer as the connector sees it: own candidates named, moved to trickle, or
        joined by extra ones, as the options say."""
        sdp = self.pc.localDescription.sdp
        for line in sdp.splitlines():
            if line.startswith("a=mid:"):
                self.mid = line[len("a=mid:") :]
                break
        own = candidate_lines(sdp)
        renamed = []
        for text in own:
            for name, address in self.args.local_name:
                fields = text.split(" ")
                if len(fields) > 5 and fields[4] == address:
                    fields[4] = name
                    text = " ".join(fields)
            renamed.append(text)
        kept = [] if self.args.trickle else renamed
        trickled = (renamed if self.args.trickle else []) + self.args.extra_trickled
        hide_address = self.args.trickle or self.args.local_name
        in_offer = ["a=" + text for text in kept + self.args.extra_in_offer]
        in_offer += self.args.raw_in_offer
        out = []
        for line in sdp.splitlines():
            if line.startswith("a=candidate:"):
                continue
            if line == "a=end-of-candidates":
                out += in_offer
                in_offer = []
                if self.args.trickle:
                    continue
            elif hide_address and line.startswith("c=IN IP4 "):
                line = "c=IN IP4 0.0.0.0"
            elif hide_address and line.startswith("m=application "):
                fields = line.split(" ")
                fields[1] = "9"
                line = " ".join(fields)
            out.append(line)
        out += in_offer
        return "\r\n".join(out) + "\r\n", trickled

    async def run(self, op, command):
        if op == "offer":
            await self.pc.setLocalDescription(await self.pc.createOffer())
            sdp, trickled = self.offer_sdp()
            for text in trickled:
                emit("candidate", candidate=text)
            return {"sdp": sdp}
        if op == "answer":
            await self.pc.setRemoteDescription(
                RTCSessionDescription(sdp=command["sdp"], type="answer")
            )
            return {}
        if op == "candidate":
            text = command["candidate"]
            if text.startswith("a="):
                text = text[2:]
            if not text.startswith("candidate:"):
                raise ValueError("not a candidate: " + text)
            candidate = candidate_from_sdp(text[len("candidate:") :])
            candidate.sdpMid = self.mid
            await self.pc.addIceCandidate(candidate)
            return {}
        if op == "send":
            self.channel.send(decode(command["data"]))
            return {}
        if op == "send_text":
            self.channel.send(command["text"])
            return {}
        if op == "close_channel":
            self.channel.close()
            return {}
        if op == "close":
            await self.pc.close()
            return {}
        raise ValueError("unknown op " + repr(op))


def read_lines(loop, queue):
    for line in sys.stdin:
        loop.call_soon_threadsafe(queue.put_nowait, line)
    loop.call_soon_threadsafe(queue.put_nowait, None)


async def main(args):
    if args.gather:
        # aiortc binds on every address it finds; a test may narrow that down.
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: list(args.gather)
    viewer = Viewer(args)
    queue = asyncio.Queue()
    loop = asyncio.get_running_loop()
    threading.Thread(target=read_lines, args=(loop, queue), daemon=True).start()
    while True:
        line = await queue.get()
        if line is None:
            break
        try:
            command = json.loads(line)
        except ValueError as error:
            emit("error", id=None, message="bad command: %s" % error)
            continue
        op, ident = command.get("op"), command.get("id")
        if op == "exit":
            emit("done", id=ident)
            break
        try:
            result = await viewer.run(op, command)
        except Exception as error:  # every failure goes back to the driver
            emit("error", id=ident, message="%s: %s" % (type(error).__name__, error))
            continue
        emit("done", id=ident, **result)
    await viewer.pc.close()


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--label", default="screen/1")
    parser.add_argument("--gather", action="append", default=[], metavar="ADDRESS")
    parser.add_argument(
        "--trickle", action="store_true", help="own candidates leave the offer and trickle"
    )
    parser.add_argument("--extra-in-offer", action="append", default=[], metavar="CANDIDATE")
    parser.add_argument("--extra-trickled", action="append", default=[], metavar="CANDIDATE")
    parser.add_argument("--raw-in-offer", action="append", default=[], metavar="LINE")
    parser.add_argument(
        "--local-name",
        action="append",
        default=[],
        metavar="NAME=ADDRESS",
        type=lambda text: tuple(text.split("=", 1)),
        help="own candidates for ADDRESS carry NAME instead",
    )
    parser.add_argument("--legacy-sdp", action="store_true", help="the older data channel SDP")
    parser.add_argument("--debug", action="store_true")
    return parser.parse_args()


if __name__ == "__main__":
    arguments = parse()
    logging.basicConfig(
        stream=sys.stderr, level=logging.DEBUG if arguments.debug else logging.WARNING
    )
    asyncio.run(main(arguments))
