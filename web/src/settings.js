// ---- Settings: the PC's own set-up, with the phone link's address as text and QR code ----

const TUNNEL_WORDS = { off: "Off", missing: "Tool not found", installing: "Installing…", starting: "Starting…",
                       on: "On", restarting: "Restarting…" };
const TELEGRAM_WORDS = { off: "No bot token", waiting: "Waiting for your chat", on: "Linked", error: "Error" };
let shownUrl = null;

function drawQr(url) {
  const canvas = $("set-qr");
  canvas.hidden = !url || typeof qrcode !== "function";
  if (canvas.hidden) return;
  const qr = qrcode(0, "M");
  qr.addData(url);
  qr.make();
  const n = qr.getModuleCount(), scale = 4, quiet = 4;
  canvas.width = canvas.height = (n + 2 * quiet) * scale;
  const g = canvas.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = "#000";
  for (let r = 0; r < n; r++)
    for (let c = 0; c < n; c++)
      if (qr.isDark(r, c)) g.fillRect((c + quiet) * scale, (r + quiet) * scale, scale, scale);
}

function showPhone(tunnel, telegram) {
  if (tunnel && typeof tunnel === "object") {
    $("set-tunnel").textContent = TUNNEL_WORDS[tunnel.status] || asWords(tunnel.status);
    const url = tunnel.status === "on" && typeof tunnel.url === "string" ? tunnel.url : "";
    if (url !== shownUrl) {
      shownUrl = url;
      $("set-url").hidden = !url;
      $("set-url").textContent = url;
      $("set-url").href = url || "#";
      drawQr(url);
    }
  }
  if (telegram && typeof telegram === "object") {
    let text = TELEGRAM_WORDS[telegram.status] || asWords(telegram.status);
    if (telegram.bot) text += " · @" + telegram.bot;
    if (telegram.status === "error" && telegram.error) text += ": " + telegram.error;
    $("set-tg-status").textContent = text;
  }
}

function fillSettings(s) {
  const local = s.local !== false;
  $("set-form").hidden = !local;
  $("set-readonly").hidden = local;
  $("settings-tab").hidden = !local;   // the phone cannot change them
  const text = (v) => (typeof v === "string" ? v : "");
  $("set-name").value = text(s.name);
  $("set-city").value = text(s.city);
  $("set-model").value = text(s.model);
  $("set-voice").value = text(s.voice);
  $("set-brief").value = text(s.brief_time);
  $("set-topics").value = Array.isArray(s.news_topics) ? s.news_topics.join(", ") : "";
  $("set-ignore").value = text(s.wa_ignore);
  $("set-tg").value = "";
  $("set-tg").placeholder = s.tg_hint ? "Saved token " + s.tg_hint + " (type a new one to change it)" : "Bot token (123456:ABC...)";
  $("set-pin").value = "";
  $("set-pin").placeholder = s.has_pin ? "PIN is set; type a new one to change it" : "New PIN, 4 to 8 digits";
  $("set-tg-unlink").checked = false;
  showPhone(s.tunnel, s.mind && s.mind.telegram);
}

$("set-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  $("set-error").textContent = "";
  $("set-info").textContent = "";
  const body = { name: $("set-name").value, city: $("set-city").value, model: $("set-model").value,
                 voice: $("set-voice").value, brief_time: $("set-brief").value,
                 news_topics: $("set-topics").value, wa_ignore: $("set-ignore").value };
  if ($("set-tg").value.trim()) body.tg_token = $("set-tg").value;
  if ($("set-tg-unlink").checked) body.tg_unlink = true;
  if ($("set-pin").value.trim()) body.pin = $("set-pin").value;
  $("set-save").disabled = true;
  try {
    const r = await api("/api/settings", { json: body });
    if (r.status !== 200) throw new Error(errorText(r, "Could not save the settings."));
    $("set-info").textContent = "Saved.";
    const st = await api("/api/state", { noLogin: true });
    if (st.status === 200) fillSettings(st.data);
  } catch (e) {
    $("set-error").textContent = e.message;
  } finally {
    $("set-save").disabled = false;
  }
});

$("set-phone").addEventListener("click", async () => {
  $("set-error").textContent = "";
  const r = await api("/api/phone/setup", { json: {} });
  if (r.status !== 200) $("set-error").textContent = errorText(r, "Could not set up the phone link.");
  else showPhone({ status: r.data.status, url: "" }, null);
});
