// Session tabs, composer and broadcast; calls /api/local/new and the send routes.
// Stubs until this section lands: boot and the timers call these names.
function initTabs() { return Promise.resolve(); }
function selectStoredTab() { return Promise.resolve(); }
function loadRecentDirs() { return Promise.resolve(); }
function renderTabs() { return Promise.resolve(); }
