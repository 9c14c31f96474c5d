// Premium reports: the confirmation box for the newest offer (nothing is bought before his
// Confirm), a card for each report saved in Downloads with Open and Show in folder, and the
// reports bought earlier, each downloadable again. Only the PC buys and opens files.
const OFFER_MS = 900 * 1000;
let reportOffer = null;   // the event of the offer on screen
const langWords = (l) => (l === "hi" ? "Hindi" : "English");
function showReportBox(e) {
  reportOffer = e;
  const box = $("report-box");
  box.hidden = false;
  $("report-box-title").textContent = "ZARN Premium Report for " + String(e.member || "") + " in " + langWords(e.lang);
  const w = e.wallet && typeof e.wallet === "object" ? e.wallet : {};
  $("report-box-price").textContent = "Price " + rupees(e.price) + " from your ZARN wallet (balance " + rupees(w.total) + ").";
  const until = new Date(e.t * 1000 + OFFER_MS);
  $("report-box-until").textContent = "Confirm by " + until.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) + "; the PDF goes to your Downloads folder.";
  $("report-confirm").disabled = $("report-cancel").disabled = !account.local;
}
function hideReportBox(pid) {
  if (pid && reportOffer && reportOffer.pid !== pid) return;
  reportOffer = null;
  $("report-box").hidden = true;
}
async function reportCall(route, body, okText) {
  $("report-error").textContent = "";
  let r;
  try { r = await api(route, { json: body }); } catch (e) { r = { status: 0, data: {} }; }
  if (r.status === 200 && !r.data.error) {
    if (okText) $("report-info").textContent = okText(r.data);
    return r.data;
  }
  $("report-error").textContent = errorText(r, "Could not reach Tamvo.");
  return null;
}
$("report-confirm").addEventListener("click", async () => {
  if (!reportOffer) return;
  const pid = reportOffer.pid;
  $("report-confirm").disabled = true;
  await reportCall("/api/cloud/report/confirm", { pid }, (d) => "Making " + String(d.name || "the") + "'s report; it takes about twenty seconds.");
  hideReportBox(pid);
});
$("report-cancel").addEventListener("click", async () => {
  if (!reportOffer) return;
  const pid = reportOffer.pid;
  await reportCall("/api/cloud/report/cancel", { pid }, () => "Cancelled: nothing was charged.");
  hideReportBox(pid);
});
function reportReady(e) {
  const li = document.createElement("li");
  li.append(line("p", "text", String(e.text || "")));
  li.append(line("p", "muted small", String(e.file || "")));
  const row = document.createElement("div");
  row.className = "actions";
  for (const [label, folder] of [["Show in folder", true], ["Open", false]]) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = folder ? "ghost" : "btn";
    b.textContent = label;
    b.hidden = !account.local;
    b.addEventListener("click", () => reportCall("/api/cloud/report/open", { path: String(e.path || ""), folder }, () => ""));
    row.append(b);
  }
  li.append(row);
  $("report-ready").prepend(li);
}
async function loadReports() {
  let r;
  try { r = await api("/api/cloud/reports"); } catch (e) { return; }
  if (r.status !== 200) return;
  const list = Array.isArray(r.data.reports) ? r.data.reports : [];
  $("report-list").replaceChildren(...list.map((rep) => {
    const li = document.createElement("li");
    const name = String(rep.name || "Report");
    li.append(line("span", "", name + " · " + langWords(rep.lang) + (rep.created ? " · " + String(rep.created).slice(0, 10) : "")));
    const b = document.createElement("button");
    b.type = "button";
    b.className = "ghost";
    b.textContent = "Download again";
    b.hidden = !account.local;
    b.addEventListener("click", () => reportCall("/api/cloud/report/download",
      { report_id: rep.id, lang: rep.lang === "hi" ? "hi" : "en", name },
      () => "Downloading " + name + "'s report again…"));
    li.append(b);
    return li;
  }));
  $("reports-empty").hidden = list.length > 0;
}
function reportEvent(e, fresh) {
  if (e.kind === "report_confirm") {
    if (Date.now() - e.t * 1000 < OFFER_MS) showReportBox(e);
    if (fresh) { if (!phoneLayout.matches) openPanel("reports"); else if (tab !== "reports") $("reports-badge").hidden = false; }
  } else if (e.kind === "report_cancel") {
    hideReportBox();
  } else if (e.kind === "report_ready") {
    hideReportBox();
    reportReady(e);
    if (fresh) { $("report-info").textContent = ""; loadReports(); }
  } else if (e.kind === "report_error") {
    hideReportBox();
    if (fresh) $("report-error").textContent = String(e.text || "The report could not be made.");
  }
}
$("acct-add-money").addEventListener("click", async () => {
  try { await api("/api/cloud/wallet/open", { json: {} }); } catch (e) { /* the page says nothing more */ }
});
