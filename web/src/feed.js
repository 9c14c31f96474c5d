// ---- Live feed: events and PC status ----

let since = 0;
let firstPoll = true;
const seen = new Set();

function clock(t) {
  const d = new Date(t * 1000);
  return isNaN(d) ? "" : d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

function addEvent(e, fresh) {
  const list = $("events");
  const empty = list.querySelector(".empty");
  if (empty) empty.remove();
  const li = document.createElement("li");
  if (e.speak === true) li.className = "speak";
  li.dataset.kind = String(e.kind || "");
  // Whose change of account it tells of: signed in as this e-mail, or signed out (empty).
  if (e.kind === "account") li.dataset.email = e.signed_in === true ? String(e.email || "") : "";
  const meta = document.createElement("div");
  meta.className = "meta";
  const kind = document.createElement("span");
  kind.className = "kind";
  kind.textContent = kindWords(e.kind);
  const when = document.createElement("span");
  when.textContent = clock(e.t);
  meta.append(kind, when);
  const text = document.createElement("div");
  text.className = "text";
  text.textContent = String(e.text || "");
  li.append(meta, text);
  list.prepend(li);
  while (list.children.length > 100) list.lastChild.remove();

  if (e.kind === "agent" && e.text) {
    account.notices.unshift({ text: String(e.text), t: e.t });
    account.notices.length = Math.min(account.notices.length, 20);
    renderTeam();
  }
  if (String(e.kind || "").startsWith("report_")) reportEvent(e, fresh);
  if (!fresh) return;
  countUnseenEvent();
  // Tamvo opened someone's chart: show that card. The PC brings it into view; the phone stays
  // where he is (the conversation) and marks the Chart tab.
  if (e.kind === "chart") {
    loadViewing().then(() => {
      // The card leads its panel: the panel's top comes to the top of its column.
      if (!phoneLayout.matches) $("panel-family").scrollIntoView({ block: "start" });
      else if (tab !== "family") $("chart-badge").hidden = false;
    });
  }
  // Another account now: the account record tells whom the page shows (renderAccount).
  if (e.kind === "account") refreshAccount();
  // A finished team job may have made a member's chart ready.
  if (e.kind === "agent") loadFamily();
  // One of his own agents is done (or gave up): the conversation says so, and where to look.
  if (e.kind === "agent" && e.text && !String(e.agent || "").startsWith("team_")) {
    const said = String(e.text);
    const done = / finished: /.test(said) ? (/[.!?…]$/.test(said) ? " " : ". ") + "The result is on the Agents panel." : "";
    addNote(said + done);
  }
  if (e.speak === true) speak(String(e.text || ""));
  if (e.kind === "lang" && typeof e.code === "string") {
    if ([...$("lang").options].some((o) => o.value === e.code)) $("lang").value = e.code;
  }
  // Why AI use stopped, with the way to the account.
  if ((e.kind === "signin_needed" || e.kind === "wallet_low") && e.text) {
    account.asked = String(e.text);
    showNotice(account.asked, "Open Account", () => openPanel("account", $("acct-email")));
  }
  // A family answer that came after the reply was given goes back into the conversation.
  // During a live call it goes to the voice session, which speaks it; otherwise to a typed turn.
  if (e.kind === "team_answer" && e.answer) {
    addNote(String(e.text || "Team answer"));
    const note = "[TEAM ANSWER] Question: " + String(e.question || "") + "\nAnswer: " + String(e.answer);
    if (call && call.dc && call.dc.readyState === "open" && !call.ended) {
      liveSend(call, { type: "conversation.item.create", item: { type: "message", role: "user", content: [{ type: "input_text", text: note }] } });
      liveSend(call, { type: "response.create" });
    } else {
      ask(note, "", e.checked);
    }
  }
}

const UNITS = { cpu: "%", ram: "%", battery: "%", ram_total: " GB", disk_free: " GB", disk_total: " GB" };

function label(key) {
  const s = String(key).replace(/_/g, " ");
  return /^(cpu|ram)\b/i.test(s) ? s.replace(/^\w+/, (w) => w.toUpperCase()) : s.charAt(0).toUpperCase() + s.slice(1);
}

function value(key, v) {
  if (key === "battery" && (v === null || v === undefined)) return "No battery";
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "Yes" : "No";
  if (typeof v === "number") return v + (UNITS[key] || "");
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

function showStats(stats, cost, month) {
  const dl = $("stats");
  dl.textContent = "";
  if (stats && typeof stats === "object") {
    for (const [k, v] of Object.entries(stats)) {
      if (k === "charging" && typeof stats.battery !== "number") continue;   // nothing to charge
      const dt = document.createElement("dt");
      dt.textContent = label(k);
      const dd = document.createElement("dd");
      dd.textContent = value(k, v);
      dd.dataset.key = k;
      dl.append(dt, dd);
    }
  }
  const inr = (c) => (c && typeof c.inr === "number" ? rupees(c.inr) : null);
  const today = inr(cost), mon = inr(month);
  $("cost").textContent = today !== null || mon !== null ? "AI cost today " + (today || "—") + " · this month " + (mon || "—") : "";
  $("acct-today").textContent = today || "—";
  $("acct-month").textContent = mon || "—";
}

async function poll() {
  try {
    const r = await api("/api/live?since=" + encodeURIComponent(String(since)));
    if (r.status !== 200) throw new Error(errorText(r, String(r.status)));
    const d = r.data;
    setConn("online", "Online");
    showStats(d.stats, d.cost, d.month);
    showPhone(d.tunnel, d.mind && d.mind.telegram);
    const now = typeof d.now === "number" ? d.now : 0;
    renderAgents(d.agents, now);
    renderDrafts(d.mind);
    showUpdate(d.update);
    for (const e of Array.isArray(d.events) ? d.events : []) {
      if (!e || typeof e.t !== "number") continue;
      if (e.t > since) since = e.t;
      if (e.id && seen.has(e.id)) continue;
      if (e.id) seen.add(e.id);
      if (seen.size > 1000) seen.clear();   // the server keeps only its newest 100
      // Opening the HUD shows what happened before, but only speaks what is new.
      addEvent(e, !firstPoll || now - e.t < 5);
    }
    firstPoll = false;
  } catch (e) {
    setConn("offline", "Offline, retrying");
  }
  setTimeout(poll, POLL_MS);
}
