/*
 * Hands control to RunMain, which never returns and sets the exit code.
 */
#include "run/run_main.h"

int main() { RunMain(); }
