// Task board and flows canvas; calls /api/todos and /api/flows.
// Stubs until this section lands: boot and the timers call these names.
function loadFlows() { return Promise.resolve(); }
function loadBoard() { return Promise.resolve(); }
