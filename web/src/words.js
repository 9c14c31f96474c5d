// ---- Words for the codes the server speaks in ----

// "signin_needed" → "Signin needed": a code no table below knows is still shown as words.
const asWords = (code) => {
  const t = String(code || "").replace(/[_-]+/g, " ").trim().toLowerCase();
  return t ? t.charAt(0).toUpperCase() + t.slice(1) : "";
};
const KIND_WORDS = {
  signin_needed: "Sign-in needed", wallet_low: "Wallet low", chart: "Chart opened", team_answer: "Team answer",
  agent: "Team", account: "Account", lang: "Language", reminder: "Reminder", alert: "Alert", wa: "WhatsApp",
  brief: "Morning brief", update_available: "Update", report_ready: "Report ready", report_error: "Report failed",
  report_cancel: "Report cancelled",
};
const STATUS_WORDS = {
  building: "Chart being built", queued: "Waiting for the team", pending: "Waiting for the team",
  error: "Chart could not be built", failed: "Chart could not be built",
};
const BLOCK_WORDS = { low_balance: "Wallet balance too low: add credits to go on." };
// Saved relations as words, the Hindi word beside its English one.
const RELATION_WORDS = {
  self: "self", me: "self", khud: "self", wife: "wife", husband: "husband", son: "son", daughter: "daughter",
  mother: "mother", father: "father", brother: "brother", sister: "sister", other: "other",
  patni: "wife (patni)", biwi: "wife (biwi)", pati: "husband (pati)", beta: "son (beta)", beti: "daughter (beti)",
  bitiya: "daughter (bitiya)", maa: "mother (maa)", mummy: "mother (mummy)", mata: "mother (mata)",
  papa: "father (papa)", pita: "father (pita)", pitaji: "father (pitaji)", sasur: "father-in-law (sasur)",
  saas: "mother-in-law (saas)", bhai: "brother (bhai)", behen: "sister (behen)", bahu: "daughter-in-law (bahu)",
  damad: "son-in-law (damad)", dada: "grandfather (dada)", dadi: "grandmother (dadi)",
  nana: "grandfather (nana)", nani: "grandmother (nani)",
};
const TOOL_WORDS = {
  family_card: "Chart card", family_ask: "Engine reading", family_couple: "Couple reading", my_day: "Today's guidance",
  family_list: "Family list", family_add: "Family member added", set_language: "Reply language", remember: "Memory",
  recall: "Memory", forget: "Memory", add_note: "Note", list_notes: "Notes", reminder: "Reminder", weather: "Weather",
  news: "News", web_search: "Web search", open_app: "Open app", open_website: "Website", cost_today: "AI cost",
  system_status: "PC status", search_book: "Book search", fetch_page: "Page read", find_files: "File search",
  read_text_file: "File read",
};
const kindWords = (k) => KIND_WORDS[k] || asWords(k) || "Event";
const toolWords = (t) => TOOL_WORDS[t] || asWords(t) || "Tool";
const statusWords = (s) => STATUS_WORDS[s] || asWords(s);
const blockWords = (b) => BLOCK_WORDS[b] || asWords(b);
const relationWords = (r) => {
  const key = String(r || "").trim().toLowerCase();
  return RELATION_WORDS[key] || key;
};
