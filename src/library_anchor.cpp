// Each library gets its sources from the subsystem folders; this empty unit
// keeps a library valid while it has none.
