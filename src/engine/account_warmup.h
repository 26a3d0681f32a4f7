// Loading the account lookup modules once, in the listening process.
#pragma once

// Resolves the service's own account and its group list, so the name-service modules
// that every engine start consults are loaded before the first fork and inherited,
// instead of being loaded again in each connection's process. Changes nothing else:
// the lookups themselves are still made afresh for every login.
void warmAccountLookups();
