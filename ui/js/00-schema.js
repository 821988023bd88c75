// Ontology schema: the four constants the server parses out of this file too (ONTO, ONTO_TABLE, ONTO_FIELDS, ONTO_LINKS); no routes.

// The company ontology, written once: the server reads these four constants
// out of this very file, so each stays strict JSON (double-quoted keys, no
// trailing commas, no comments inside the value).
const ONTO = {
  "Strategy & Direction": {
    "Vision": "The aspirational future state the company is working toward",
    "Mission": "The company's core purpose — why it exists and who it serves",
    "Value": "The principles that guide behavior and decision-making",
    "Commitment": "Explicit promises to stakeholders (customers, employees, partners)"
  },
  "Goals & Objectives": {
    "Company OKR": "Top-level objectives and key results defining organizational success for a period",
    "Department OKR": "OKRs owned by a functional group, laddering up to Company OKRs",
    "Product OKR": "OKRs tied to a specific product's growth, adoption, or improvement",
    "Personal OKR": "OKRs tied to an individual's growth and contribution",
    "Goal": "A qualitative outcome you're working toward — the \"what\" without the \"how\"",
    "Objective": "A specific, measurable target within a goal",
    "Key Result": "A quantifiable measure indicating progress toward an objective",
    "Metric": "A quantifiable measurement that tracks progress; leading (predictive, early indicator) or lagging (measures results after the fact)",
    "Win Condition": "The explicit success criteria that define when an objective or key result is considered achieved"
  },
  "Work Execution": {
    "Work Mission": "A purpose-driven effort bridging strategy and execution; groups related initiatives toward a shared outcome",
    "Program": "A repeating, goal-driven series or event-driven initiative spanning a defined timeframe",
    "Initiative": "A grouping mechanism for organizing related projects",
    "Project": "A bounded, time-boxed effort with clear deliverables, start/end dates, and milestones",
    "Milestone": "A significant checkpoint marking completion of a phase or deliverable",
    "Task": "A discrete unit of work completable by one person in a short timeframe",
    "Subtask": "A smaller piece of work within a task; optional granularity"
  },
  "People": {
    "Person": "An individual human; the root entity for all people-related data",
    "Position": "A defined job in the org chart (e.g., \"Senior Software Engineer\"); can be filled or open",
    "Role": "A function someone performs, which may differ from their position (e.g., \"Tech Lead\" on a project)",
    "Responsibility": "A specific duty or accountability assigned to a person or role",
    "Specialty": "A domain of expertise (e.g., \"Backend,\" \"Data Engineering,\" \"DevOps\")",
    "Skill": "A specific capability or competency (e.g., \"PostgreSQL,\" \"React,\" \"System Design\")",
    "Level": "Career stage (Junior, Mid, Senior, Staff, Principal, etc.)",
    "Allocation": "Percentage or hours a person dedicates to a project, team, or initiative"
  },
  "Organizational Units": {
    "Company": "The top-level legal/business entity",
    "Department": "A permanent functional group (Engineering, Marketing, Finance, etc.)",
    "Team": "A persistent group of people working together, usually within a department",
    "Squad": "A cross-functional team aligned to a product or mission; often temporary or fluid",
    "Task Force": "A temporary group assembled to solve a specific problem or deliver a specific outcome",
    "Guild": "A community of practice; people across teams who share a specialty and meet to learn/share"
  },
  "Products & Systems": {
    "Offering": "An external, commercial package sold to customers; may bundle capabilities from multiple products",
    "Product": "A grouping of applications and services that together deliver business value",
    "Application": "A user-facing deployable — web apps, dashboards, admin tools",
    "Service": "A discrete, independently deployable backend unit — APIs, workers, processors",
    "System": "Shared infrastructure or capabilities used across multiple products (e.g., Auth, Analytics)",
    "User Story": "An abstract user need expressed from their perspective — the \"why\" behind what you build",
    "Feature": "The solution that addresses a user story — how you achieve the desired outcome",
    "Requirement": "A specific detail or constraint within a feature — the granular \"what\""
  },
  "External Relationships": {
    "Client": "A paying customer or account that uses your products/services",
    "Customer Segment": "A distinct group of customers with shared needs, behaviors, or characteristics",
    "Channel": "How you reach, communicate with, and deliver value to customer segments",
    "Customer Relationship": "The type of relationship established with each segment (dedicated support, self-service, etc.)",
    "Partner": "An external organization you collaborate with (vendors, integrations, resellers)",
    "Stakeholder": "Anyone with interest in or influence over a project or outcome"
  },
  "Business Model": {
    "Value Proposition": "The bundle of benefits that solves customer problems — why customers choose you",
    "Revenue Stream": "How you generate income from each customer segment",
    "Cost Structure": "The costs incurred to operate the business model",
    "Key Resource": "The most important assets required to make the business model work",
    "Key Activity": "The most important things you do to deliver your value proposition"
  }
};

const ONTO_TABLE = {
  "Value": "company_values",
  "Person": "people",
  "Company OKR": "company_okrs",
  "Department OKR": "department_okrs",
  "Product OKR": "product_okrs",
  "Personal OKR": "personal_okrs"
};

const ONTO_FIELDS = {
  "visions": [["horizon", "text"]],
  "commitments": [["stakeholder", "enum:customers|employees|partners|investors|community"]],
  "company_okrs": [["owner_id", "ref:people"], ["period", "text"], ["progress", "numeric"], ["company_id", "ref:companies"]],
  "department_okrs": [["owner_id", "ref:people"], ["period", "text"], ["progress", "numeric"], ["department_id", "ref:departments"], ["company_okr_id", "ref:company_okrs"]],
  "product_okrs": [["owner_id", "ref:people"], ["period", "text"], ["progress", "numeric"], ["product_id", "ref:products"], ["department_okr_id", "ref:department_okrs"]],
  "personal_okrs": [["person_id", "ref:people"], ["period", "text"], ["progress", "numeric"], ["department_okr_id", "ref:department_okrs"]],
  "goals": [["owner_id", "ref:people"], ["target_date", "date"]],
  "objectives": [["goal_id", "ref:goals"], ["owner_id", "ref:people"], ["period", "text"], ["progress", "numeric"]],
  "key_results": [["objective_id", "ref:objectives"], ["owner_id", "ref:people"], ["target", "numeric"], ["current", "numeric"], ["unit", "text"], ["due_date", "date"]],
  "metrics": [["kind", "enum:leading|lagging"], ["unit", "text"], ["current", "numeric"], ["target", "numeric"], ["source", "text"]],
  "win_conditions": [["objective_id", "ref:objectives"], ["key_result_id", "ref:key_results"], ["met", "bool"]],
  "work_missions": [["owner_id", "ref:people"], ["start_date", "date"], ["end_date", "date"]],
  "programs": [["owner_id", "ref:people"], ["cadence", "text"], ["start_date", "date"], ["end_date", "date"]],
  "initiatives": [["work_mission_id", "ref:work_missions"], ["program_id", "ref:programs"], ["owner_id", "ref:people"], ["start_date", "date"], ["end_date", "date"]],
  "projects": [["initiative_id", "ref:initiatives"], ["owner_id", "ref:people"], ["priority", "enum:low|medium|high|urgent"], ["start_date", "date"], ["end_date", "date"]],
  "milestones": [["project_id", "ref:projects"], ["due_date", "date"], ["completed_on", "date"]],
  "tasks": [["project_id", "ref:projects"], ["milestone_id", "ref:milestones"], ["assignee_id", "ref:people"], ["priority", "enum:low|medium|high|urgent"], ["estimate_hours", "numeric"], ["due_date", "date"]],
  "subtasks": [["task_id", "ref:tasks"], ["assignee_id", "ref:people"], ["due_date", "date"]],
  "people": [["email", "text"], ["position_id", "ref:positions"], ["level_id", "ref:levels"], ["team_id", "ref:teams"], ["location", "text"], ["start_date", "date"]],
  "positions": [["department_id", "ref:departments"], ["reports_to_id", "ref:positions"], ["level_id", "ref:levels"], ["employment", "enum:full_time|part_time|contractor"], ["filled", "bool"]],
  "responsibilities": [["role_id", "ref:roles"], ["person_id", "ref:people"]],
  "skills": [["specialty_id", "ref:specialties"]],
  "levels": [["rank", "numeric"]],
  "allocations": [["person_id", "ref:people"], ["project_id", "ref:projects"], ["initiative_id", "ref:initiatives"], ["percent", "numeric"], ["hours_per_week", "numeric"], ["start_date", "date"], ["end_date", "date"]],
  "companies": [["legal_name", "text"], ["website", "text"], ["headquarters", "text"]],
  "departments": [["company_id", "ref:companies"], ["head_id", "ref:people"]],
  "teams": [["department_id", "ref:departments"], ["lead_id", "ref:people"]],
  "squads": [["lead_id", "ref:people"], ["start_date", "date"], ["end_date", "date"]],
  "task_forces": [["lead_id", "ref:people"], ["start_date", "date"], ["end_date", "date"]],
  "guilds": [["lead_id", "ref:people"], ["specialty_id", "ref:specialties"]],
  "offerings": [["price", "numeric"], ["billing", "enum:one_time|monthly|annual|usage"]],
  "products": [["owner_id", "ref:people"], ["url", "text"]],
  "applications": [["product_id", "ref:products"], ["url", "text"], ["repo", "text"]],
  "services": [["product_id", "ref:products"], ["repo", "text"]],
  "systems": [["owner_id", "ref:people"], ["repo", "text"]],
  "user_stories": [["persona", "text"], ["priority", "enum:low|medium|high|urgent"]],
  "features": [["user_story_id", "ref:user_stories"], ["product_id", "ref:products"], ["priority", "enum:low|medium|high|urgent"]],
  "requirements": [["feature_id", "ref:features"], ["priority", "enum:low|medium|high|urgent"]],
  "clients": [["segment_id", "ref:customer_segments"], ["owner_id", "ref:people"], ["website", "text"], ["mrr", "numeric"], ["renewal_date", "date"]],
  "channels": [["kind", "enum:direct|partner|online|events"]],
  "customer_relationships": [["segment_id", "ref:customer_segments"]],
  "partners": [["kind", "enum:vendor|integration|reseller|agency"], ["website", "text"]],
  "stakeholders": [["person_id", "ref:people"], ["organization", "text"], ["email", "text"]],
  "revenue_streams": [["segment_id", "ref:customer_segments"], ["model", "enum:subscription|usage|one_time|licensing|advertising"], ["annual_amount", "numeric"]],
  "cost_structures": [["kind", "enum:fixed|variable"], ["annual_amount", "numeric"]],
  "key_resources": [["kind", "enum:physical|intellectual|human|financial"]]
};

const ONTO_LINKS = [
  ["Person", "performs", "Role"],
  ["Person", "has", "Skill"],
  ["Person", "has", "Specialty"],
  ["Person", "member of", "Team"],
  ["Person", "member of", "Squad"],
  ["Person", "member of", "Task Force"],
  ["Person", "member of", "Guild"],
  ["Person", "owns", "Company OKR"],
  ["Person", "owns", "Department OKR"],
  ["Person", "owns", "Product OKR"],
  ["Person", "owns", "Personal OKR"],
  ["Person", "serves", "Client"],
  ["Squad", "aligned to", "Product"],
  ["Squad", "aligned to", "Work Mission"],
  ["Task Force", "assembled for", "Project"],
  ["Task Force", "assembled for", "Initiative"],
  ["Guild", "spans", "Department"],
  ["Company OKR", "realized by", "Initiative"],
  ["Company OKR", "realized by", "Project"],
  ["Department OKR", "realized by", "Initiative"],
  ["Department OKR", "realized by", "Project"],
  ["Product OKR", "realized by", "Initiative"],
  ["Product OKR", "realized by", "Project"],
  ["Personal OKR", "realized by", "Initiative"],
  ["Personal OKR", "realized by", "Project"],
  ["Product", "depends on", "System"],
  ["Offering", "bundles", "Product"],
  ["Client", "uses", "Product"],
  ["Client", "uses", "Offering"],
  ["Client", "reached via", "Channel"],
  ["Partner", "provides", "Service"],
  ["Partner", "provides", "System"],
  ["Value Proposition", "delivered to", "Customer Segment"],
  ["Revenue Stream", "generated from", "Client"],
  ["Revenue Stream", "generated from", "Offering"],
  ["Metric", "measures", "Key Result"],
  ["Metric", "measures", "Objective"],
  ["Win Condition", "defines success for", "Key Result"],
  ["Win Condition", "defines success for", "Objective"]
];
