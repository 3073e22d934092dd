#pragma once

// Runs another program the maker already uses (a transfer tool) and waits for it. No Qt here.

#include <string>
#include <vector>

#include "step_result.h"

// What the program did: its exit status (128 + the signal when one ended it) and what it
// wrote to its standard output and error, together.
struct TToolRun {
    int status = -1;
    std::string output;
};

// Starts `args[0]`, looked up on PATH like a shell does, with the other items as its arguments
// exactly as given (no shell between), its output going to `outputFile`, and waits for it to
// end. A failure: it could not be started at all.
TResultOf<TToolRun> RunTool(const std::vector<std::string>& args, const std::string& outputFile);
