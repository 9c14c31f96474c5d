// ---- Microphone arbiter: only one Tamvo on this PC listens at a time ----

const micAction = (action, keepalive) => api("/api/mic", { json: { action }, keepalive });
const arbiter = { held: false, beat: null };

// Claims the microphone (force: even from another Tamvo) and renews the claim until
// releaseMic(). Answers true when held; otherwise the reason is on screen, with `retry` offered
// when another Tamvo holds it. `onLost` runs when another Tamvo takes it over meanwhile.
async function holdMic(force, retry, onLost) {
  let claim;
  try { claim = await micAction(force ? "force" : "claim"); } catch (e) { showNotice("Could not reach Tamvo."); return false; }
  if (claim.status !== 200) { showNotice(errorText(claim, "The microphone could not be claimed.")); return false; }
  if (claim.data.ok === false && claim.data.busy) {
    showNotice("Another Tamvo window is listening.", "Use it here", retry);
    return false;
  }
  arbiter.held = true;
  clearInterval(arbiter.beat);
  arbiter.beat = setInterval(async () => {
    try {
      const b = await micAction("beat");
      if (b.status === 200 && b.data.ok === false && arbiter.held) {
        stopBeating();                 // the other Tamvo's claim is left alone
        onLost();
      }
    } catch (e) { /* a missed beat is retried in 3 s */ }
  }, BEAT_MS);
  return true;
}

function stopBeating() {
  arbiter.held = false;
  clearInterval(arbiter.beat);
  arbiter.beat = null;
}

function releaseMic(keepalive) {
  if (!arbiter.held) return;
  stopBeating();
  micAction("release", keepalive).catch(() => {});
}

// ---- Push to talk: one utterance, sent as a recording ----

const mic = { recorder: null, stream: null, limit: null, chunks: [], discard: false };

function setMicState(on, text) {
  $("mic").setAttribute("aria-pressed", on ? "true" : "false");
  $("mic").title = on ? "Stop and send" : "Speak one request";
  $("mic-state").textContent = text || "";
  $("live").disabled = on;
}

async function startListening(force) {
  hideNotice();
  const held = await holdMic(force, () => startListening(true), () => {
    mic.discard = true;
    stopListening();
    showNotice("Another Tamvo window took the microphone.");
  });
  if (!held) return;
  if (!navigator.mediaDevices || !window.MediaRecorder) {
    releaseMic();
    return showNotice("This browser cannot record here (a phone needs the https link).");
  }
  try {
    mic.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    releaseMic();
    return showNotice("The microphone is not available: " + (e && e.message ? e.message : "permission refused") + ".");
  }
  const preferred = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus", "audio/mp4"];
  const mimeType = preferred.find((t) => MediaRecorder.isTypeSupported && MediaRecorder.isTypeSupported(t));
  const rec = new MediaRecorder(mic.stream, mimeType ? { mimeType } : undefined);
  mic.recorder = rec;
  mic.chunks = [];
  mic.discard = false;
  rec.ondataavailable = (e) => { if (e.data && e.data.size) mic.chunks.push(e.data); };
  rec.onstop = finishListening;
  rec.start();
  stopSpeaking();              // never record Tamvo's own voice
  setMicState(true, "Listening… tap again to send");
  mic.limit = setTimeout(stopListening, MAX_RECORDING_MS);
}

function stopListening() {
  if (mic.recorder && mic.recorder.state !== "inactive") mic.recorder.stop();
}

async function finishListening() {
  clearTimeout(mic.limit);
  if (mic.stream) mic.stream.getTracks().forEach((t) => t.stop());
  const type = (mic.recorder && mic.recorder.mimeType) || "audio/webm";
  const chunks = mic.chunks;
  mic.recorder = mic.stream = null;
  mic.chunks = [];
  setMicState(false, "");
  releaseMic();
  if (mic.discard || !chunks.length) return;
  const audio = new Blob(chunks, { type });
  setMicState(false, "Listening done, reading your words…");
  try {
    const r = await api("/api/stt", { raw: audio });
    setMicState(false, "");
    if (r.status !== 200) return showNotice(errorText(r, "Your words could not be read (" + r.status + ")."));
    const text = String(r.data.text || "").trim();
    if (!text) return showNotice("I did not catch that, sir.");
    ask(text);
  } catch (e) {
    setMicState(false, "");
    showNotice("Could not reach Tamvo.");
  }
}

$("mic").addEventListener("click", () => {
  if (mic.recorder) stopListening(); else startListening(false);
});

// A closing page gives the microphone back at once instead of after 8 s.
window.addEventListener("pagehide", () => {
  if (call) endCall(call, "", true);
  releaseMic(true);
});
