// ---- Speech out: one clip at a time, in order ----

let speechChain = Promise.resolve();
let playing = null;
let speechEpoch = 0;           // bumped to drop everything queued

function speak(text) {
  if (!$("speak").checked || !text) return;
  const epoch = speechEpoch;
  speechChain = speechChain.then(async () => {
    if (epoch !== speechEpoch || !$("speak").checked) return;
    let r;
    try { r = await api("/api/tts", { json: { text }, blob: true }); } catch (e) { return; }
    // 409 "off" or a voice service failure: the text is on screen, so stay quiet.
    if (r.status !== 200 || !r.blob || epoch !== speechEpoch) return;
    const url = URL.createObjectURL(r.blob);
    try {
      await new Promise((resolve) => {
        const audio = new Audio(url);
        playing = audio;
        audio.onended = audio.onerror = audio.onpause = resolve;
        audio.play().catch(resolve);   // autoplay refused before any click: skip it
      });
    } finally {
      playing = null;
      URL.revokeObjectURL(url);
    }
  });
}

function stopSpeaking() {
  speechEpoch++;
  if (playing) playing.pause();
}
