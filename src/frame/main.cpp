/*
 * Hands control to RunMain, which ends the process itself and never returns.
 */
#include "frame/run_main.h"

int main() { RunMain(); }
