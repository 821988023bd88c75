// Inbox, approvals, alerts and search; calls /api/inbox, /api/local/approvals, /api/local/asks, /api/search.
// Stubs until this section lands: boot and the timers call these names.
function pollInbox() { return Promise.resolve(); }
function pollApprovals() { return Promise.resolve(); }
function pollAsks() { return Promise.resolve(); }
function rotateInbox() { return Promise.resolve(); }
function initAlerts() { return Promise.resolve(); }
function renderDrawer() { return Promise.resolve(); }
function renderApprovalsBlock() { return Promise.resolve(); }
function renderAlertsBlock() { return Promise.resolve(); }
function renderInboxFromSnap() { return Promise.resolve(); }
function inboxItems() { return []; }
