// Command center: snapshot refresh, radar, feed, gauges; calls GET /api/snapshot.
// Stubs until this section lands: boot and the timers call these names.
function startRadar() { return Promise.resolve(); }
function refreshSnapshot() { return Promise.resolve(); }
function resizeRadar() { return Promise.resolve(); }
