// ---- The conversation so far, from Tamvo: a reloaded page goes on where it was ----

const TEAM_NOTE = "[TEAM ANSWER]";
const restore = { asked: false, waiting: new Map() };   // id → the bubble of a question still being answered

function showTurn(t, next) {
  const text = String(t.text || "");
  if (t.role === "user") {
    if (text.startsWith(TEAM_NOTE)) addNote("Team answer");
    else addYou(text);
  } else if (t.role === "assistant") {
    fillReply(addPending(), text, t.actions, false);
  }
  return next;
}

async function restoreConversation() {
  let r;
  try { r = await api("/api/conversation"); } catch (e) { return; }
  if (r.status !== 200 || !r.data || restore.asked) return;
  restore.asked = true;
  // Only into an empty conversation: what he asked since the page opened stays as it is.
  if (!$("chat-empty")) return;
  const turns = Array.isArray(r.data.turns) ? r.data.turns : [];
  const pending = Array.isArray(r.data.pending) ? r.data.pending : [];
  for (const t of turns) if (t && typeof t === "object") showTurn(t);
  for (const p of pending) {
    if (!p || typeof p.id !== "string") continue;
    const text = String(p.text || "");
    if (text.startsWith(TEAM_NOTE)) addNote("Team answer"); else addYou(text);
    const bubble = addPending();
    working(bubble, typeof p.at === "number" ? p.at * 1000 : Date.now());
    restore.waiting.set(p.id, { bubble, text });
  }
  if (restore.waiting.size) setTimeout(followRestored, 1500);
}

// Questions still being answered when the page was reloaded get their answers as they come.
async function followRestored() {
  let r = null;
  try { r = await api("/api/conversation"); } catch (e) { /* tried again below */ }
  if (r && r.status === 200) {
    const still = new Set((Array.isArray(r.data.pending) ? r.data.pending : []).map((p) => p && p.id));
    const turns = Array.isArray(r.data.turns) ? r.data.turns : [];
    for (const [id, w] of [...restore.waiting]) {
      if (still.has(id)) continue;
      restore.waiting.delete(id);
      let found = null;
      for (let i = turns.length - 2; i >= 0; i--) {
        if (turns[i] && turns[i].role === "user" && turns[i].text === w.text && turns[i + 1] && turns[i + 1].role === "assistant") {
          found = turns[i + 1];
          break;
        }
      }
      if (found) fillReply(w.bubble, String(found.text || ""), found.actions, false);
      else fillReply(w.bubble, "No answer was kept for this question. Please ask again.", [], true);
    }
  }
  if (restore.waiting.size) setTimeout(followRestored, 1500);
}

// A change of account shows nothing of the one before: its conversation, chart, family, events
// and reports.
function forgetAccountView(key) {
  for (const w of restore.waiting.values()) clearInterval(w.bubble.ticker);
  restore.waiting.clear();
  for (const d of $("chat").querySelectorAll(".msg")) { clearInterval(d.ticker); d.remove(); }
  if (!$("chat-empty")) {
    const p = document.createElement("p");
    p.className = "empty";
    p.id = "chat-empty";
    p.textContent = "Ask me anything, sir. Type below or tap the microphone.";
    $("chat").appendChild(p);
  }
  family.viewing = {};
  family.members = [];
  family.loaded = false;
  renderChart();
  renderFamily();
  $("chart-badge").hidden = true;
  // Of the events only the newest change to this account stays: a poll may have brought the
  // change before this one and not yet this one.
  const list = $("events");
  const change = [...list.querySelectorAll('li[data-kind="account"]')].find((li) => li.dataset.email === key);
  list.textContent = "";
  if (change) list.appendChild(change);
  else {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "Nothing yet.";
    list.appendChild(li);
  }
  $("events-badge").hidden = true;
  $("events-badge").textContent = "";
  account.notices = [];
  renderTeam();
  hideReportBox();
  $("report-ready").textContent = "";
  $("report-list").textContent = "";
  loadReports();
}
