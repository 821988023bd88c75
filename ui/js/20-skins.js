// Skins: the list of skins and the skin picker; calls no route (the store keeps the choice).
const SKINS = ["quenmarle", "halloween", "nature", "clean", "dark", "synthwave", "neon"];
// Stubs until this section lands: boot and the timers call these names.
function applySkin() { return Promise.resolve(); }
