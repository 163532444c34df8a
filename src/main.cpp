// The command line. Until the command table is built, the program only says
// how it is meant to be called.
#include "main.hpp"

#include <cstdio>

int quorvane_main(int, char**) {
    std::fputs("quorvane: a slicer that optimises for wall-clock time\n", stdout);
    return 0;
}
