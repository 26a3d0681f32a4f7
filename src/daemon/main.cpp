// Entry point: dispatch on the command line (see daemon/dispatch.cpp).
int ukesudMain(int argc, char** argv);

int main(int argc, char** argv) { return ukesudMain(argc, argv); }
