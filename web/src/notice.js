// ---- Notices (microphone, live call) ----

function showNotice(text, actionLabel, onAction) {
  $("notice-text").textContent = text;
  const b = $("notice-action");
  b.hidden = !actionLabel;
  b.textContent = actionLabel || "";
  b.onclick = onAction ? () => { hideNotice(); onAction(); } : null;
  $("notice").hidden = false;
}
function hideNotice() { $("notice").hidden = true; }
$("notice-close").addEventListener("click", hideNotice);
