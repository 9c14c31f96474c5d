// ---- Live call: audio straight between this page and the AI service over WebRTC ----
//
// Tamvo hands out a short-lived key and the call's address; the page sends its SDP offer there
// and the service's events arrive on the "oai-events" data channel. Tool calls, the script of
// the shown lines and the record of each answer go through Tamvo's /api/rt/ routes.

const LIVE_CONNECT_MS = 20000;   // a call that has not connected by then never will
let call = null;                 // the call in progress, from the click until it ends

function setLiveState(state, text) {
  const b = $("live");
  b.dataset.state = state;
  b.textContent = state === "idle" ? "Live call" : "Hang up";
  b.setAttribute("aria-pressed", state === "idle" ? "false" : "true");
  b.title = state === "idle" ? "Talk with Tamvo continuously" : "End the live call";
  $("mic").disabled = state !== "idle";
  $("mic-state").textContent = text || "";
  $("mic-state").classList.toggle("live", state !== "idle");
}

async function startCall(force) {
  hideNotice();
  const c = { pc: null, dc: null, stream: null, timer: null, ended: false, heard: "",
              turn: { you: "", tamvo: "" }, lines: Promise.resolve() };
  call = c;
  setLiveState("starting", "Starting the live call…");
  stopSpeaking();

  // The key first: a call that cannot start never takes the microphone from anyone.
  let session;
  try {
    session = await api("/api/rt/session", { json: {} });
  } catch (e) {
    return endCall(c, "Could not reach Tamvo.");
  }
  if (c.ended) return;
  if (session.status !== 200) return endCall(c, errorText(session, "Live voice could not start (" + session.status + ")."));
  const { value, model, url } = session.data;
  if (typeof value !== "string" || !value || typeof url !== "string" || !url) {
    return endCall(c, "Live voice could not start: Tamvo gave no key for the call.");
  }
  if (!navigator.mediaDevices || !window.RTCPeerConnection) {
    return endCall(c, "This browser cannot make a live call here (a phone needs the https link).");
  }

  const held = await holdMic(force, () => startCall(true),
    () => endCall(c, "Another Tamvo window took the microphone."));
  if (!held) return endCall(c, "");
  if (c.ended) return releaseMic();

  try {
    c.stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
  } catch (e) {
    return endCall(c, "The microphone is not available: " + (e && e.message ? e.message : "permission refused") + ".");
  }
  if (c.ended) return teardown(c);

  const pc = new RTCPeerConnection();
  c.pc = pc;
  pc.ontrack = (e) => {
    const audio = $("live-audio");
    audio.srcObject = e.streams[0] || new MediaStream([e.track]);
    audio.play().catch(() => { /* starts with the next user gesture */ });
  };
  pc.onconnectionstatechange = () => {
    if (pc.connectionState === "connected") inCall(c);
    else if (pc.connectionState === "failed") endCall(c, "The live call lost its connection.");
  };
  pc.oniceconnectionstatechange = () => {
    if (pc.iceConnectionState === "failed") endCall(c, "The live call lost its connection.");
  };
  for (const track of c.stream.getAudioTracks()) pc.addTrack(track, c.stream);
  const dc = pc.createDataChannel("oai-events");
  c.dc = dc;
  dc.addEventListener("open", () => inCall(c));
  dc.addEventListener("close", () => { if (!c.ended) endCall(c, "The live call ended."); });
  dc.addEventListener("message", (e) => liveEvent(c, e.data));

  let answer;
  try {
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (c.ended) return;
    const res = await fetch(url + (url.includes("?") ? "&" : "?") + "model=" + encodeURIComponent(String(model || "")), {
      method: "POST",
      body: offer.sdp,
      headers: { Authorization: "Bearer " + value, "Content-Type": "application/sdp" },
      credentials: "omit",
      cache: "no-store",
    });
    const body = await res.text();
    if (!res.ok) return endCall(c, serviceError(body, "The live voice service refused the call (" + res.status + ")."));
    answer = body;
  } catch (e) {
    return endCall(c, "Could not reach the live voice service.");
  }
  if (c.ended) return;
  try {
    await pc.setRemoteDescription({ type: "answer", sdp: answer });
  } catch (e) {
    return endCall(c, "The live voice service gave an answer this browser cannot use.");
  }
  if (c.ended || $("live").dataset.state === "in-call") return;
  setLiveState("connecting", "Connecting the live call…");
  c.timer = setTimeout(() => endCall(c, "The live call could not connect."), LIVE_CONNECT_MS);
}

// The service's own words from an error body (JSON {error: {message}} or plain text).
function serviceError(body, fallback) {
  try {
    const d = JSON.parse(body);
    const e = d && (d.error && typeof d.error === "object" ? d.error.message : d.error || d.message || d.detail);
    if (typeof e === "string" && e.trim()) return e.trim();
  } catch (e) { /* not JSON */ }
  const text = String(body || "").trim();
  return text && text.length <= 300 && !text.startsWith("<") ? text : fallback;
}

function inCall(c) {
  if (c.ended || c !== call || $("live").dataset.state === "in-call") return;
  clearTimeout(c.timer);
  setLiveState("in-call", "In a live call: just talk. Tap Hang up to end it.");
}

function teardown(c) {
  clearTimeout(c.timer);
  if (c.dc) try { c.dc.close(); } catch (e) { /* already closed */ }
  if (c.pc) c.pc.close();
  if (c.stream) c.stream.getTracks().forEach((t) => t.stop());
}

// Ends the call once, whatever ended it; `why` is shown unless empty.
function endCall(c, why, leaving) {
  if (c.ended) return;
  c.ended = true;
  teardown(c);
  $("live-audio").srcObject = null;
  releaseMic(leaving);
  // Lines that came after the last answer's record are kept too.
  c.lines = c.lines.then(() => recordTurn(c, null, leaving));
  if (call === c) {
    call = null;
    setLiveState("idle", "");
  }
  if (why) showNotice(why);
}

function liveSend(c, message) {
  try { c.dc.send(JSON.stringify(message)); } catch (e) { /* the channel closed: the call is ending */ }
}

function liveEvent(c, raw) {
  let ev;
  try { ev = JSON.parse(raw); } catch (e) { return; }
  if (!ev || typeof ev !== "object" || c.ended) return;
  switch (ev.type) {
    case "conversation.item.input_audio_transcription.completed":
      c.heard = String(ev.transcript || "").trim();
      liveLine(c, "you", c.heard);
      break;
    case "response.output_audio_transcript.done":
      liveLine(c, "tamvo", String(ev.transcript || "").trim());
      break;
    case "response.function_call_arguments.done":
      runLiveTool(c, ev);
      break;
    case "response.done": {
      const usage = ev.response && typeof ev.response.usage === "object" ? ev.response.usage : null;
      c.lines = c.lines.then(() => recordTurn(c, usage));
      break;
    }
    case "error":
      if (ev.error && typeof ev.error.message === "string") showNotice(ev.error.message);
      break;
  }
}

// Shows one finished line in his chosen script; lines keep their spoken order.
function liveLine(c, who, text) {
  if (!text) return;
  c.lines = c.lines.then(async () => {
    let shown = text;
    try {
      const r = await api("/api/rt/roman", { json: { text, who } });
      if (r.status === 200 && typeof r.data.text === "string" && r.data.text.trim()) shown = r.data.text;
    } catch (e) { /* shown as heard */ }
    if (who === "you") addYou(shown); else fillReply(addPending(), shown, []);
    c.turn[who] = c.turn[who] ? c.turn[who] + " " + shown : shown;
  });
}

// After each answer: its usage and the lines of the turn, once.
async function recordTurn(c, usage, keepalive) {
  const { you, tamvo } = c.turn;
  if (!usage && !you && !tamvo) return;
  c.turn = { you: "", tamvo: "" };
  const body = { you, tamvo };
  if (usage) body.usage = usage;
  try { await api("/api/rt/log", { json: body, keepalive }); } catch (e) { /* the call goes on */ }
}

async function runLiveTool(c, ev) {
  let output;
  try {
    const r = await api("/api/rt/tool", {
      json: { name: String(ev.name || ""), arguments: ev.arguments === undefined ? "{}" : ev.arguments, heard: c.heard },
    });
    output = r.status === 200 ? String(r.data.output ?? "") : "The tool failed: " + errorText(r, "error " + r.status) + ".";
  } catch (e) {
    output = "The tool failed: Tamvo could not be reached.";
  }
  if (c.ended) return;
  liveSend(c, { type: "conversation.item.create", item: { type: "function_call_output", call_id: ev.call_id, output } });
  liveSend(c, { type: "response.create" });
}

$("live").addEventListener("click", () => {
  if (call) endCall(call, ""); else startCall(false);
});
