// ---- Sections: the phone shows one at a time ----

const phoneLayout = matchMedia("(max-width: 860px)");
let tab = "talk";

function showTab(name) {
  tab = name;
  for (const b of $("tabs").querySelectorAll("button")) b.setAttribute("aria-selected", String(b.dataset.tab === name));
  for (const el of document.querySelectorAll("main [data-tab]")) el.classList.toggle("tab-on", el.dataset.tab === name);
  if (name === "events") $("events-badge").hidden = true;
  if (name === "family") $("chart-badge").hidden = true;
  if (name === "reports") $("reports-badge").hidden = true;
  const button = $("tabs").querySelector(`button[data-tab="${name}"]`);
  if (button && phoneLayout.matches) button.scrollIntoView({ block: "nearest", inline: "nearest" });
  if (name === "account") refreshAccount();
  if (name === "world") loadWorld();
  if (name === "family") loadFamily();
}
$("tabs").addEventListener("click", (ev) => {
  const b = ev.target.closest("button[data-tab]");
  if (b) showTab(b.dataset.tab);
});

// Where the strip holds more tabs than the screen shows, its edge fades on that side.
function markTabScroll() {
  const t = $("tabs");
  const more = [];
  if (t.scrollLeft > 2) more.push("left");
  if (t.scrollLeft + t.clientWidth < t.scrollWidth - 2) more.push("right");
  t.dataset.more = more.join(" ");
}
$("tabs").addEventListener("scroll", markTabScroll, { passive: true });
window.addEventListener("resize", markTabScroll);
markTabScroll();

// Brings a panel into view: its tab on the phone, a scroll on the PC.
function openPanel(name, focus) {
  if (phoneLayout.matches) showTab(name);
  const el = document.querySelector(`main [data-tab="${name}"]`);
  if (el && !phoneLayout.matches) el.scrollIntoView({ block: "nearest", behavior: "smooth" });
  if (focus && focus.offsetParent) focus.focus({ preventScroll: true });
}

function countUnseenEvent() {
  if (!phoneLayout.matches || tab === "events") return;
  const badge = $("events-badge");
  const n = (Number(badge.textContent) || 0) + 1;
  badge.textContent = n > 99 ? "99+" : String(n);
  badge.hidden = false;
}
