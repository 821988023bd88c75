// Session viewer, live links and messages; calls the events routes, /api/links, /api/bus, /api/wa.
// Stubs until this section lands: boot and the timers call these names.
function pollTranscript() { return Promise.resolve(); }
function pollMessages() { return Promise.resolve(); }
function clearPrCache() { return Promise.resolve(); }
function loadLinks() { return Promise.resolve(); }
