renderComposer();
loadState();
restoreConversation();
poll();
refreshAccount();
scheduleAccount();
loadWorld();
loadViewing();
if (matchMedia("(pointer: fine)").matches) $("text").focus();
