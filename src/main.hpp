// The command line: entry, argument parsing and command dispatch.
#pragma once

// Runs the program and returns the process exit code.
int quorvane_main(int argc, char** argv);
