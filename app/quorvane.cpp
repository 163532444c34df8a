// Process entry: everything happens in run_cli.
#include "main.hpp"

int main(int argc, char** argv) { return quorvane_main(argc, argv); }
