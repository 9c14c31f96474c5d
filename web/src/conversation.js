// ---- Conversation ----

const MAX_CHARS = 2000;                     // what Tamvo reads of one request
const chars = (text) => [...text].length;   // counted as Tamvo counts: characters, not bytes

function clearEmpty() { const e = $("chat-empty"); if (e) e.remove(); }

function scrollChat() { const c = $("chat"); c.scrollTop = c.scrollHeight; }

function addYou(text) {
  clearEmpty();
  const d = document.createElement("div");
  d.className = "msg you";
  d.textContent = text;
  $("chat").appendChild(d);
  scrollChat();
}

// Replies may carry Markdown: marked renders it and DOMPurify keeps only plain formatting, so
// no script and no HTML written by a model reaches the page (HTML in a reply shows as text).
const markdown = (() => {
  if (!window.marked || !window.DOMPurify || !DOMPurify.isSupported) return null;
  const escape = (t) => String(t).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
  const md = new marked.Marked({ gfm: true, breaks: true, async: false });
  md.use({ renderer: {
    html(token) { return escape(token.text || token.raw || ""); },
    image(token) { return escape(token.text || token.title || ""); },   // no request leaves for a picture
  } });
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  const allowed = {
    ALLOWED_TAGS: ["p", "br", "strong", "em", "b", "i", "del", "s", "code", "pre", "ul", "ol", "li", "blockquote",
      "a", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "table", "thead", "tbody", "tr", "th", "td"],
    ALLOWED_ATTR: ["href", "title"],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    RETURN_DOM_FRAGMENT: true,
  };
  return (text) => DOMPurify.sanitize(md.parse(String(text)), allowed);
})();

function replyBody(text, plain) {
  const body = document.createElement("div");
  if (markdown && !plain) {
    try {
      body.className = "md";
      body.appendChild(markdown(text));
      return body;
    } catch (e) { body.textContent = ""; }
  }
  body.className = "text";
  body.textContent = text;
  return body;
}

const checkText = (c) => c.points + (c.points === 1 ? " point" : " points") +
  " checked against the engine data, " + c.dropped + " dropped";
const validCheck = (c) => c && typeof c.points === "number" && typeof c.dropped === "number" && c.points > 0;

// A Tamvo bubble that shows how long the answer has been worked on, and is filled in by it.
function addPending() {
  clearEmpty();
  const d = document.createElement("div");
  d.className = "msg tamvo pending";
  d.setAttribute("aria-busy", "true");
  const state = document.createElement("span");
  state.className = "working";
  state.textContent = "Queued: after the answer before it";
  d.appendChild(state);
  $("chat").appendChild(d);
  scrollChat();
  return d;
}

// The bubble's answer is being worked on since `since` (ms).
function working(d, since = Date.now()) {
  const state = d.querySelector(".working");
  const tick = () => {
    if (state) state.textContent = "Working… " + Math.max(0, Math.floor((Date.now() - since) / 1000)) + " s";
  };
  tick();
  clearInterval(d.ticker);
  d.ticker = setInterval(tick, 1000);
}

function fillReply(d, reply, actions, isError, checked) {
  clearInterval(d.ticker);
  d.className = "msg tamvo" + (isError ? " error" : "");
  d.removeAttribute("aria-busy");
  d.textContent = "";
  const who = document.createElement("span");
  who.className = "who";
  who.textContent = "TAMVO";
  d.appendChild(who);
  d.appendChild(replyBody(reply, isError));
  const list = Array.isArray(actions) ? actions.filter((a) => a && typeof a === "object") : [];
  const check = list.map((a) => a.checked).find(validCheck) || (validCheck(checked) ? checked : null);
  if (check && !isError) {
    const p = document.createElement("p");
    p.className = "checked";
    p.textContent = checkText(check);
    d.appendChild(p);
  }
  // What Tamvo used, in words: a tool's own text is written for the model, not for him.
  if (list.length) {
    const ul = document.createElement("ul");
    ul.className = "actions";
    for (const a of list) {
      const li = document.createElement("li");
      const b = document.createElement("b");
      b.textContent = toolWords(a.tool);
      li.appendChild(b);
      ul.appendChild(li);
    }
    d.appendChild(ul);
  }
  scrollChat();
}

function addNote(text) {
  clearEmpty();
  const d = document.createElement("div");
  d.className = "msg note";
  d.textContent = text;
  $("chat").appendChild(d);
  scrollChat();
}

// One question at a time: a question asked while one is pending (by voice, or a team answer
// coming back) waits visibly in its own bubble.
const talk = { chain: Promise.resolve(), pending: 0 };

// One request: show it (unless it is a note for the model), ask, show and speak the reply.
function ask(text, shown = text, checked = null) {
  if (shown) addYou(shown);
  const bubble = addPending();
  talk.pending++;
  renderComposer();
  const turn = talk.chain.then(() => answer(text, bubble, checked));
  talk.chain = turn.catch(() => {});
  return turn;
}

async function answer(text, bubble, checked) {
  working(bubble);
  try {
    const r = await api("/api/ask", { json: { text } });
    if (r.status !== 200) return fillReply(bubble, errorText(r, "Tamvo could not answer (" + r.status + ")."), [], true);
    const reply = String(r.data.reply || "");
    fillReply(bubble, reply, r.data.actions, r.data.error === true, checked);
    if (r.data.error !== true && reply && bubble.isConnected) speak(reply);
  } catch (e) {
    fillReply(bubble, "Could not reach Tamvo.", [], true);
  } finally {
    talk.pending--;
    renderComposer();
  }
}

// The box grows with its lines; the count shows how much of the limit is used, and a request
// over it is not sent (rather than cut).
function renderComposer() {
  const box = $("text");
  const n = chars(box.value);
  const over = n > MAX_CHARS;
  $("count").textContent = n ? n + " / " + MAX_CHARS + (over ? ": " + (n - MAX_CHARS) + " too many" : "") : "";
  $("count").dataset.over = String(over);
  $("keys").hidden = over;
  box.setAttribute("aria-invalid", String(over));
  const busy = talk.pending > 0;
  $("send").disabled = busy || over;
  $("send").title = busy ? "Tamvo is answering; Send is back when the answer is in" : over ? "Too long to send" : "Send";
}

function growBox() {
  const box = $("text");
  box.style.height = "auto";
  box.style.height = Math.min(box.scrollHeight + 2, 160) + "px";
}

$("text").addEventListener("input", () => { growBox(); renderComposer(); });
$("text").addEventListener("keydown", (ev) => {
  if (ev.key !== "Enter" || ev.shiftKey || ev.isComposing) return;
  ev.preventDefault();                     // Enter sends; Shift+Enter starts a new line
  if (!$("send").disabled) $("composer").requestSubmit();
});

$("composer").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const text = $("text").value.trim();
  if (!text || $("send").disabled) return;
  $("text").value = "";
  growBox();
  ask(text);
});
