#pragma once
#include <string_view>

// The SQL text that prepares a Supabase project: the ontology tables, their
// links and row-level security, and the store table of the mirror. Made once
// from the ontology schema of the page script, the same for every request.
namespace corvantis::setup_sql {

// The whole text: the first section for an empty project, then the second.
std::string_view text();

// The second section alone: every statement tolerates what already exists,
// so it can be run any number of times.
std::string_view section_two();

}  // namespace corvantis::setup_sql
