// The live demo's page: the Live panel streams the microphone over a
// WebSocket (protocol.py says what goes over it), the File panel uploads a
// recording. What the server says is shown as it comes.
"use strict";

const SAMPLE_RATE = 16000;
const FRAME_SAMPLES = 1600; // 100 ms, as protocol.py has it

const $ = (id) => document.getElementById(id);

function clock(seconds) {
  const cs = Math.round(seconds * 100);
  const m = Math.floor(cs / 6000);
  const s = ((cs % 6000) / 100).toFixed(2).padStart(5, "0");
  return `${m}:${s}`;
}

function line(list, start, end, text, cls) {
  const li = document.createElement("li");
  li.className = cls;
  li.dataset.start = start;
  li.dataset.end = end;
  const t = document.createElement("span");
  t.className = "time";
  t.textContent = `${clock(start)} - ${clock(end)}`;
  const x = document.createElement("span");
  x.className = "text" + (text ? "" : " empty");
  x.textContent = text || "(nothing recognised)";
  li.append(t, x);
  list.append(li);
}

// ---- Live ------------------------------------------------------------------

const live = {
  ws: null, context: null, media: null, node: null,
  frame: new Int16Array(FRAME_SAMPLES), filled: 0, sent: 0,
};

function liveStatus(text) { $("live-status").textContent = text; }

function liveError(text) {
  $("live-error").textContent = text;
}

function sendFrame(samples) {
  if (live.ws && live.ws.readyState === WebSocket.OPEN && samples.length) {
    live.ws.send(samples.buffer.slice(0, samples.length * 2));
    live.sent += samples.length;
  }
}

function onSamples(block) {
  for (let i = 0; i < block.length; i++) {
    const v = Math.max(-1, Math.min(1, block[i]));
    live.frame[live.filled++] = Math.round(v * 32767);
    if (live.filled === FRAME_SAMPLES) {
      sendFrame(live.frame);
      live.frame = new Int16Array(FRAME_SAMPLES);
      live.filled = 0;
    }
  }
}

async function stopCapture() {
  if (live.node) { live.node.port.onmessage = null; live.node.disconnect(); live.node = null; }
  if (live.media) { live.media.getTracks().forEach((t) => t.stop()); live.media = null; }
  if (live.context) { await live.context.close(); live.context = null; }
}

async function record() {
  liveError("");
  $("segments").replaceChildren();
  $("record").disabled = true;
  liveStatus("connecting");
  live.filled = 0;
  live.sent = 0;
  const url = new URL("live", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  live.ws = ws;
  let ended = false;
  ws.onmessage = async (event) => {
    const msg = JSON.parse(event.data);
    if (msg.type === "ready") {
      try {
        await startCapture();
        liveStatus("recording");
        $("stop").disabled = false;
      } catch (e) {
        liveError(`the microphone cannot be used: ${e.message || e}`);
        ws.close();
      }
    } else if (msg.type === "segment") {
      line($("segments"), msg.start, msg.end, msg.text, msg.tail ? "segment tail" : "segment");
    } else if (msg.type === "done") {
      ended = true;
      liveStatus(`done: ${clock(msg.duration)} of audio`);
    } else if (msg.type === "error") {
      ended = true;
      liveError(msg.message);
      liveStatus("ended by the server");
    }
  };
  ws.onclose = async (event) => {
    await stopCapture();
    if (!ended) {
      liveError(`the connection closed (code ${event.code}${event.reason ? ": " + event.reason : ""})`);
      liveStatus("disconnected");
    }
    live.ws = null;
    $("record").disabled = false;
    $("stop").disabled = true;
  };
}

async function startCapture() {
  live.media = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false,
             autoGainControl: false },
  });
  // The context runs at 16 kHz: the browser resamples the microphone to it.
  live.context = new AudioContext({ sampleRate: SAMPLE_RATE });
  await live.context.audioWorklet.addModule("capture.js");
  const source = live.context.createMediaStreamSource(live.media);
  live.node = new AudioWorkletNode(live.context, "capture", { channelCount: 1,
    channelCountMode: "explicit", channelInterpretation: "speakers" });
  live.node.port.onmessage = (event) => onSamples(event.data);
  source.connect(live.node);
}

async function stop() {
  $("stop").disabled = true;
  liveStatus("stopping");
  await stopCapture();
  // What is left of the last frame goes too, then the final call.
  sendFrame(live.frame.subarray(0, live.filled));
  live.filled = 0;
  if (live.ws && live.ws.readyState === WebSocket.OPEN) {
    live.ws.send(JSON.stringify({ type: "stop" }));
  }
}

// ---- File ------------------------------------------------------------------

async function upload() {
  const file = $("file-input").files[0];
  $("file-error").textContent = "";
  $("sentences").replaceChildren();
  if (!file) { $("file-error").textContent = "choose a file first"; return; }
  $("upload").disabled = true;
  $("file-status").textContent = `transcribing ${file.name}`;
  try {
    const url = `transcribe?name=${encodeURIComponent(file.name)}`;
    const answer = await fetch(url, { method: "POST", body: file,
      headers: { "Content-Type": "application/octet-stream" } });
    const result = await answer.json();
    if (!answer.ok) {
      $("file-error").textContent = result.error || `the server answered ${answer.status}`;
      $("file-status").textContent = "refused";
      return;
    }
    for (const s of result.sentences) line($("sentences"), s.start, s.end, s.text, "sentence");
    $("file-status").textContent =
      `done: ${file.name}, ${clock(result.duration)} (${result.what}), language ${result.language || "none"}`;
  } catch (e) {
    $("file-error").textContent = `the upload failed: ${e.message || e}`;
    $("file-status").textContent = "failed";
  } finally {
    $("upload").disabled = false;
  }
}

$("record").onclick = record;
$("stop").onclick = stop;
$("upload").onclick = upload;
