// The drafts panel: each waiting reply with the messages it answers and the note, kept while
// it waits (so his edit survives the next poll), gone once sent or skipped anywhere. Send sends
// the text as the box shows it: his edit is what he approves.
const draftItems = new Map();   // draft number → its list item
const WATCH_WORDS = { off: "Off", ready: "Watching", qr: "Not linked: scan the QR code in the Tamvo Chrome window",
                      loading: "WhatsApp Web is loading", error: "Last look failed" };
const CODE_MS = 5000;           // WhatsApp changes its code every so often; the picture follows
const code = { busy: false, at: 0 };
const line = (tagName, className, text) => {
  const el = document.createElement(tagName);
  el.className = className;
  el.textContent = text;
  return el;
};
function draftItem(d) {
  const li = document.createElement("li");
  li.dataset.n = d.n;
  const head = document.createElement("div");
  head.className = "head";
  head.append(line("span", "name", "#" + d.n + " " + d.name));
  li.append(head);
  if (d.incoming) li.append(line("p", "incoming", d.incoming));
  if (d.note) li.append(line("p", "note", "Note: " + d.note));
  const box = document.createElement("textarea");
  box.readOnly = true;
  box.value = d.text;
  box.setAttribute("aria-label", "Reply to " + d.name);
  li.append(box);
  const row = document.createElement("div");
  row.className = "actions";
  const button = (text, cls, onClick) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = cls;
    b.textContent = text;
    b.addEventListener("click", onClick);
    row.append(b);
    return b;
  };
  button("Skip", "ghost", () => actOnDraft(li, "skip"));
  const edit = button("Edit", "ghost", () => {
    box.readOnly = false;
    edit.hidden = true;
    box.focus();
  });
  button("Send", "btn", () => actOnDraft(li, "send", box.value));
  li.append(row);
  return li;
}
async function actOnDraft(li, action, text) {
  $("drafts-error").textContent = "";
  for (const b of li.querySelectorAll("button")) b.disabled = true;
  let r;
  try {
    r = await api("/api/wa/act", { json: action === "send" ? { n: li.dataset.n, action, text } : { n: li.dataset.n, action } });
  } catch (e) {
    r = { status: 0, data: {} };
  }
  for (const b of li.querySelectorAll("button")) b.disabled = false;
  if (r.status === 200 || r.status === 404) {
    draftItems.delete(li.dataset.n);
    li.remove();
    $("drafts-empty").hidden = draftItems.size > 0;
  }
  if (r.status === 200) $("drafts-info").textContent = r.data.msg || "";
  else $("drafts-error").textContent = errorText(r, "Could not reach Tamvo.");
}
// A browser without a window: WhatsApp's link code is seen as a picture of its page, taken only
// while the page asks to be linked.
async function showCode() {
  if (code.busy || Date.now() - code.at < CODE_MS) return;
  code.busy = true;
  try {
    const r = await api("/api/wa/code");
    if (r.status === 200 && typeof r.data.jpeg === "string") $("wa-code-img").src = "data:image/jpeg;base64," + r.data.jpeg;
    else if (r.status === 409) $("wa-code-img").removeAttribute("src");
  } catch (e) {
    // The next poll tries again.
  }
  code.at = Date.now();
  code.busy = false;
}
function renderDrafts(mind) {
  const shown = !!(mind && typeof mind === "object");
  $("drafts-tab").hidden = !shown;
  if (!shown) return;
  const drafts = Array.isArray(mind.drafts) ? mind.drafts : [];
  const waiting = new Set();
  for (const d of drafts) {
    if (!d || typeof d.n !== "string") continue;
    waiting.add(d.n);
    if (!draftItems.has(d.n)) {
      const li = draftItem(d);
      draftItems.set(d.n, li);
      $("drafts").append(li);
    }
  }
  for (const [n, li] of draftItems) {
    if (!waiting.has(n)) { li.remove(); draftItems.delete(n); }
  }
  $("drafts-empty").hidden = draftItems.size > 0;
  $("drafts-badge").hidden = draftItems.size === 0;
  $("drafts-badge").textContent = draftItems.size ? String(draftItems.size) : "";
  const wa = mind.whatsapp && typeof mind.whatsapp === "object" ? mind.whatsapp : {};
  if (document.activeElement !== $("wa-watch")) $("wa-watch").checked = wa.watch === true;
  const codeShown = wa.unlinked === true && wa.headless === true;
  $("wa-code").hidden = !codeShown;
  if (codeShown) showCode();
  else $("wa-code-img").removeAttribute("src");
  let words = wa.watch === true ? (WATCH_WORDS[wa.status] || asWords(wa.status)) : "Off";
  if (wa.watch === true && wa.status === "qr" && codeShown) words = "Not linked: scan the QR code below";
  if (wa.watch === true && wa.status === "error" && wa.error) words += ": " + wa.error;
  $("wa-status").textContent = words;
  const tg = mind.telegram && typeof mind.telegram === "object" ? mind.telegram : {};
  $("drafts-phone").textContent = tg.linked === true
    ? "New drafts also go to your phone on Telegram" + (tg.bot ? " (@" + tg.bot + ")" : "") + ", with Send, Edit and Skip."
    : "Telegram is not linked: drafts wait here. Link it in Settings to approve them from your phone.";
}
$("wa-watch").addEventListener("change", async (ev) => {
  const on = ev.target.checked;
  $("drafts-error").textContent = "";
  try {
    const r = await api("/api/wa/watch", { json: { on } });
    if (r.status !== 200) throw new Error(errorText(r, String(r.status)));
    $("drafts-info").textContent = r.data.msg || "";
  } catch (e) {
    ev.target.checked = !on;
    $("drafts-error").textContent = "The watcher could not be switched: " + e.message;
  }
});
