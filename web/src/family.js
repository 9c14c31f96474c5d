// ---- Family and the chart card on the screen ----

const family = { members: [], viewing: {}, signedIn: null, loaded: false, listError: "", confirm: null, place: null, search: 0, timer: null };

// The card's headline figures, then its lists and texts, each shown only when the card has it.
const CHART_TILES = [["moolank", "Moolank"], ["bhagyank", "Bhagyank"], ["lagna", "Lagna"], ["chandra_rashi", "Chandra rashi"]];
const CHART_ROWS = [
  ["lucky_numbers", "Lucky numbers"],
  ["enemy_numbers", "Numbers to avoid"],
  ["neutral_missing", "Neutral numbers missing"],
  ["sade_sati", "Sade sati"],
  ["shani_dhaiya", "Shani dhaiya"],
  ["rudraksha_must", "Rudraksha to wear"],
  ["gemstones", "Gemstones"],
];
const NONE = { gemstones: "None recommended", neutral_missing: "None" };

const present = (v) => (typeof v === "string" && v.trim() !== "") || (typeof v === "number" && isFinite(v)) || Array.isArray(v);

async function loadViewing() {
  try {
    const r = await api("/api/cloud/viewing");
    if (r.status !== 200) return;
    family.viewing = r.data;
    renderChart();
    renderFamily();
  } catch (e) { /* read again with the next chart */ }
}

function renderChart() {
  const v = family.viewing;
  const card = v.card && typeof v.card === "object" ? v.card : null;
  $("chart").hidden = !card;
  $("chart-empty").hidden = !!card;
  if (!card) {
    for (const id of ["chart-name", "chart-about", "chart-tiles", "chart-rows"]) $(id).textContent = "";
    return;
  }
  $("chart-name").textContent = String(card.name || "");
  $("chart-about").textContent = [relationWords(v.relation), clock(v.at) && "since " + clock(v.at)].filter((x) => typeof x === "string" && x).join(" · ");

  const tiles = $("chart-tiles");
  tiles.textContent = "";
  for (const [key, label] of CHART_TILES) {
    if (!present(card[key]) || Array.isArray(card[key])) continue;
    const tile = document.createElement("div");
    tile.className = "tile";
    tile.dataset.key = key;
    const b = document.createElement("b");
    b.textContent = String(card[key]);
    tile.appendChild(b);
    if (key === "chandra_rashi" && present(card.chandra_rashi_hi)) {
      const hi = document.createElement("small");
      hi.lang = "hi";
      hi.textContent = String(card.chandra_rashi_hi);
      tile.appendChild(hi);
    }
    const name = document.createElement("span");
    name.textContent = label;
    tile.appendChild(name);
    tiles.appendChild(tile);
  }

  const rows = $("chart-rows");
  rows.textContent = "";
  for (const [key, label] of CHART_ROWS) {
    const value = card[key];
    if (!present(value)) continue;
    const row = document.createElement("div");
    row.dataset.key = key;
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    if (Array.isArray(value) && value.length) {
      dd.className = "chips";
      for (const x of value) {
        const chip = document.createElement("span");
        chip.className = key === "enemy_numbers" ? "chip bad" : "chip";
        chip.textContent = String(x);
        dd.appendChild(chip);
      }
    } else {
      dd.textContent = Array.isArray(value) ? NONE[key] || "None" : String(value);
    }
    row.append(dt, dd);
    rows.appendChild(row);
  }
  $("chart-bare").hidden = tiles.children.length + rows.children.length > 0;
  // A chart the team is still building: the team's notice will bring the card.
  $("chart-bare").textContent = v.status && v.status !== "ready"
    ? "This chart is still being built. Tamvo will show it here when the team says it is ready."
    : "This chart has no chart card yet. Ask Tamvo about it instead.";
}

async function loadFamily() {
  let r;
  try { r = await api("/api/cloud/family"); } catch (e) { r = null; }
  if (!r || r.status !== 200) {
    family.listError = r ? errorText(r, "The family could not be read (" + r.status + ").") : "Could not reach Tamvo.";
    $("family-error").textContent = family.listError;
    return;
  }
  if (family.listError && $("family-error").textContent === family.listError) $("family-error").textContent = "";
  family.listError = "";
  family.members = (Array.isArray(r.data.members) ? r.data.members : []).filter((m) => m && typeof m === "object");
  family.loaded = true;
  if (!family.members.some((m) => m.id === family.confirm)) family.confirm = null;
  renderFamily();
}

function renderFamily() {
  const signedIn = !!(account.status && account.status.logged_in === true);
  const canChange = signedIn && account.local;
  const members = signedIn ? family.members : [];
  const list = $("family");
  list.textContent = "";
  for (const m of members) list.appendChild(memberItem(m, canChange));
  $("family-note").textContent = !account.status || (signedIn && !family.loaded) ? "Reading the family…"
    : !signedIn ? "Sign in to your ZARN account (Account) to see the family."
    : members.length ? "" : "No family members yet.";
  $("family-note").hidden = !$("family-note").textContent;
  if (!canChange) $("member-form").hidden = true;
  $("member-new").hidden = !canChange || !$("member-form").hidden;
  $("family-readonly").hidden = account.local || !signedIn;
}

function memberItem(m, canChange) {
  const li = document.createElement("li");
  li.dataset.id = String(m.id);
  if (family.viewing.member_id !== undefined && family.viewing.member_id === m.id) li.dataset.viewing = "";
  const row = document.createElement("div");
  row.className = "member";
  const who = document.createElement("div");
  who.className = "member-who";
  const name = document.createElement("b");
  name.textContent = String(m.name || "");
  const about = document.createElement("span");
  about.textContent = [relationWords(m.relation), m.dob, m.birth_time, m.birth_place].filter((x) => typeof x === "string" && x).join(" · ");
  who.append(name, about);
  row.appendChild(who);
  const status = typeof m.data_status === "string" ? m.data_status : "";
  if (status && status !== "ready") row.appendChild(tag("tag warn", statusWords(status), "status"));
  if (li.dataset.viewing !== undefined) row.appendChild(tag("tag on", "On screen", "viewing"));
  if (canChange && family.confirm !== m.id) {
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "link small";
    remove.dataset.act = "remove";
    remove.textContent = "Remove";
    remove.setAttribute("aria-label", "Remove " + String(m.name || ""));
    row.appendChild(remove);
  }
  li.appendChild(row);
  if (canChange && family.confirm === m.id) {
    const ask = document.createElement("div");
    ask.className = "confirm";
    const text = document.createElement("span");
    text.textContent = "Remove " + String(m.name || "this member") + " and the chart data?";
    const yes = document.createElement("button");
    yes.type = "button";
    yes.className = "danger small";
    yes.dataset.act = "confirm";
    yes.textContent = "Remove";
    const no = document.createElement("button");
    no.type = "button";
    no.className = "ghost small";
    no.dataset.act = "keep";
    no.textContent = "Keep";
    ask.append(text, yes, no);
    li.appendChild(ask);
  }
  return li;
}

function tag(className, text, role) {
  const t = document.createElement("span");
  t.className = className;
  t.dataset.role = role;
  t.textContent = text;
  return t;
}

$("family").addEventListener("click", async (ev) => {
  const b = ev.target.closest("button[data-act]");
  if (!b) return;
  const id = Number(b.closest("li").dataset.id);
  const m = family.members.find((x) => x.id === id);
  if (!m) return;
  $("family-info").textContent = "";
  if (b.dataset.act === "remove") family.confirm = id;
  if (b.dataset.act === "keep") family.confirm = null;
  if (b.dataset.act !== "confirm") return renderFamily();
  b.disabled = true;
  const d = await accountCall("/api/cloud/member/delete", { id }, "family-error");
  family.confirm = null;
  if (d) $("family-info").textContent = "Removed " + String(m.name || "the member") + ".";
  await loadFamily();
});
