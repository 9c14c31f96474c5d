// ---- World: the weather of his city and the headlines ----

const WORLD_MS = 10 * 60 * 1000;   // the server keeps news for 10 minutes and weather for 15
const world = { topic: "*", at: 0, busy: false, shown: false };

// A figure with its unit, or a dash when the service gave none.
const figure = (v, unit) => (typeof v === "number" && isFinite(v) ? v + unit : "—");

// Only web addresses become links: a feed must not slip a script into a click.
const webLink = (link) => (typeof link === "string" && /^https?:\/\//i.test(link) ? link : "");

async function loadWorld() {
  if (world.busy) return;
  world.busy = true;
  const topic = world.topic;
  let r = null;
  try { r = await api("/api/world?topic=" + encodeURIComponent(topic)); } catch (e) { /* said below */ }
  world.busy = false;
  if (r && r.status === 200) {
    world.at = Date.now();
    $("world-error").textContent = "";
    if (topic === world.topic) renderWorld(r.data);
  } else {
    const why = r ? errorText(r, "error " + r.status).replace(/\.$/, "") : "Tamvo could not be reached";
    $("world-error").textContent = (world.shown ? "Could not refresh the weather and news: " : "Could not read the weather and news: ") + why + ".";
    $("world-loading").hidden = true;
  }
  if (topic !== world.topic) loadWorld();   // another topic was chosen meanwhile
}

function renderWorld(d) {
  world.shown = true;
  $("world-loading").hidden = true;
  $("world-body").hidden = false;

  const w = d.weather && typeof d.weather === "object" ? d.weather : null;
  $("wx").hidden = $("wx-today").hidden = !w;
  $("wx-none").hidden = !!w;
  if (w) {
    const sky = String(w.sky || "");
    $("wx-temp").textContent = figure(w.temp, "°");
    $("wx-city").textContent = String(w.city || "");
    $("wx-sky").textContent = sky.charAt(0).toUpperCase() + sky.slice(1);
    $("wx-range").textContent = figure(w.lo, "°") + " – " + figure(w.hi, "°C");
    $("wx-rain").textContent = figure(w.rain, "%");
    $("wx-hum").textContent = figure(w.hum, "%");
    $("wx-wind").textContent = figure(w.wind, " km/h");
  }
  const next = w && w.tomorrow && typeof w.tomorrow === "object" ? w.tomorrow : null;
  $("wx-next-label").hidden = $("wx-next").hidden = !next;
  if (next) {
    const sky = String(next.sky || "");
    $("wx-next").textContent = (sky.charAt(0).toUpperCase() + sky.slice(1)) + ", " + figure(next.lo, "°") +
      " – " + figure(next.hi, "°C") + ", rain " + figure(next.rain, "%");
  }

  const topics = (Array.isArray(d.topics) ? d.topics : []).filter((t) => typeof t === "string" && t);
  if (world.topic !== "*" && !topics.includes(world.topic)) world.topic = "*";
  const chips = $("news-topics");
  chips.textContent = "";
  chips.hidden = !topics.length;
  for (const [topic, label] of [["*", "All topics"], ...topics.map((t) => [t, t])]) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "chip";
    b.dataset.topic = topic;
    b.textContent = label;
    b.setAttribute("aria-pressed", String(topic === world.topic));
    chips.appendChild(b);
  }

  const list = $("news");
  list.textContent = "";
  for (const item of Array.isArray(d.news) ? d.news : []) {
    if (!item || typeof item.title !== "string" || !item.title.trim()) continue;
    // Feeds often end a title with " - {source}": shown apart, under the title.
    let title = item.title.trim(), source = typeof item.source === "string" ? item.source : "";
    const cut = title.lastIndexOf(" - ");
    if (!source && cut > 0) {
      source = title.slice(cut + 3);
      title = title.slice(0, cut);
    }
    const li = document.createElement("li");
    const href = webLink(item.link);
    const a = document.createElement(href ? "a" : "span");
    a.textContent = title;
    if (href) {
      a.href = href;
      a.target = "_blank";
      a.rel = "noopener";
    }
    li.appendChild(a);
    if (source) {
      const src = document.createElement("span");
      src.className = "src";
      src.textContent = source;
      li.appendChild(src);
    }
    list.appendChild(li);
  }
  $("news-none").hidden = list.children.length > 0;
  $("world-at").textContent = "Updated " + clock(world.at / 1000);
}

$("news-topics").addEventListener("click", (ev) => {
  const b = ev.target.closest("button[data-topic]");
  if (!b || b.dataset.topic === world.topic) return;
  world.topic = b.dataset.topic;
  for (const c of $("news-topics").children) c.setAttribute("aria-pressed", String(c === b));
  loadWorld();
});
$("world-refresh").addEventListener("click", loadWorld);

setInterval(() => {
  if (document.visibilityState === "visible") loadWorld();
}, WORLD_MS);
