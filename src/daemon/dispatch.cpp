// Placeholder until the dispatch lands.
int ukesudMain(int, char**) { return 0; }
