/*
 * Defines the one run record through which the steps share results.
 */
#include "frame/run_state.h"

RunState TheRun;
