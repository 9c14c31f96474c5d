// The team's panel: one card per agent with its colour, state, task and newest steps; a
// working agent shows how long it has worked, a finished one its result as Markdown (through
// the same renderer and sanitiser as the replies), the saved file and its folder.
const agentsShown = new Map();   // key → what its card shows now, so an unchanged card stays
const elapsedText = (s) => {
  s = Math.max(0, Math.floor(s));
  return Math.floor(s / 60) + "m " + String(s % 60).padStart(2, "0") + "s";
};
// A step as the server notes it, `web_search: {"query":"monsoon"}` (the arguments perhaps cut
// short), in words: "Web search: monsoon".
function stepWords(line) {
  const m = /^([a-z_]+): (\{.*)$/s.exec(line);
  if (!m) return line;
  const values = [...m[2].matchAll(/:\s*"((?:[^"\\]|\\.)*)"?/g)].map((v) => {
    try { return JSON.parse('"' + v[1] + '"'); } catch { return v[1]; }
  }).filter((v) => v.trim());
  return toolWords(m[1]) + (values.length ? ": " + values.join(", ") : "");
}

function agentCard(a, key) {
  const li = document.createElement("li");
  li.dataset.agent = key;
  li.dataset.status = String(a.status || "");
  if (/^#[0-9a-fA-F]{6}$/.test(String(a.color || ""))) li.style.setProperty("--agent", a.color);
  const head = document.createElement("div");
  head.className = "head";
  const name = document.createElement("b");
  name.className = "name";
  name.textContent = String(a.name || key.toUpperCase());
  const role = document.createElement("span");
  role.className = "muted small";
  role.textContent = String(a.role || "");
  const status = document.createElement("span");
  status.className = "status";
  status.textContent = String(a.status || "");
  head.append(name, role, status);
  li.append(head);
  if (a.task) {
    const task = document.createElement("p");
    task.className = "task";
    task.textContent = String(a.task);
    li.append(task);
  }
  const steps = Array.isArray(a.log) ? a.log : [];
  if (steps.length) {
    const ol = document.createElement("ol");
    ol.className = "steps";
    for (const line of steps) {
      const item = document.createElement("li");
      item.textContent = stepWords(String(line));
      ol.append(item);
    }
    li.append(ol);
  }
  const foot = document.createElement("div");
  foot.className = "foot";
  if (a.status === "working") {
    const t = document.createElement("span");
    t.className = "elapsed";
    foot.append(t);
  } else if (a.status === "done" || a.status === "error") {
    const clear = document.createElement("button");
    clear.type = "button";
    clear.className = "link small";
    clear.textContent = "Clear";
    clear.addEventListener("click", async () => {
      await api("/api/agent/clear", { json: { agent: key } });
      agentsShown.delete(key);
    });
    foot.append(clear);
  }
  li.append(foot);
  if (a.status === "done" || a.status === "error") loadAgentResult(li, key);
  return li;
}
async function loadAgentResult(li, key) {
  const r = await api("/api/output?agent=" + encodeURIComponent(key));
  if (r.status !== 200 || !li.isConnected) return;
  const box = replyBody(String(r.data.result || ""), r.data.status !== "done");
  box.classList.add("result");
  li.insertBefore(box, li.querySelector(".foot"));
  if (!r.data.file) return;
  const foot = li.querySelector(".foot");
  const file = document.createElement("span");
  file.className = "file";
  file.textContent = String(r.data.file);
  const open = document.createElement("button");
  open.type = "button";
  open.className = "link small";
  open.textContent = "Open folder";
  open.addEventListener("click", async () => {
    const o = await api("/api/agent/open", { json: { agent: key } });
    open.title = o.status === 200 ? String(o.data.msg || "") : errorText(o, "Could not open the folder.");
  });
  foot.prepend(file, open);
}
function renderAgents(rows, now) {
  const list = $("agents");
  if (!Array.isArray(rows)) return;
  for (const a of rows) {
    if (!a || typeof a !== "object") continue;
    const key = String(a.name || "").toLowerCase();
    if (!key) continue;
    const shown = JSON.stringify([a.status, a.task, a.log, a.has_result, a.started]);
    let li = list.querySelector(`li[data-agent="${CSS.escape(key)}"]`);
    if (!li || agentsShown.get(key) !== shown) {
      const card = agentCard(a, key);
      if (li) li.replaceWith(card); else list.append(card);
      li = card;
      agentsShown.set(key, shown);
    }
    const t = li.querySelector(".elapsed");
    if (t && typeof a.started === "number" && a.started > 0 && typeof now === "number")
      t.textContent = "working " + elapsedText(now - a.started);
  }
}
