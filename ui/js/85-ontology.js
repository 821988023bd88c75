// Ontology app: the company ontology in the operator's Supabase project, through /ui/supabase.js.
// Stubs until this section lands: boot and the timers call these names.
function loadOnto() { return Promise.resolve(); }
