// Settings page; calls /api/state and /api/setup.
// Stubs until this section lands: boot and the timers call these names.
function refreshSettings() { return Promise.resolve(); }
function openSection() { return Promise.resolve(); }
