// Sub-apps: agents, WhatsApp, context, ideas, Docker, calendar, restart and shutdown.
// Stubs until this section lands: boot and the timers call these names.
function loadCalendar() { return Promise.resolve(); }
function drawCalendarClock() { return Promise.resolve(); }
function loadDocker() { return Promise.resolve(); }
function pollWa() { return Promise.resolve(); }
function redrawAgents() { return Promise.resolve(); }
function loadPresets() { return Promise.resolve(); }
function loadSkills() { return Promise.resolve(); }
function loadMemory() { return Promise.resolve(); }
function loadConnectors() { return Promise.resolve(); }
function openIdeas() { return Promise.resolve(); }
