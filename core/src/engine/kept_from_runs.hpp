#pragma once

#include <string>
#include <string_view>

namespace tolvet {

class Tolvet;

// Earlier versions moved what agents' commands seemed to make among the homes' hidden files into
// the folder "kept-from-runs" of the data home. Nothing moves anything there now, and nothing
// removes, sweeps or reads it: it may hold the person's own files.

// The line that says where the folder is.
std::string kept_from_runs_line(std::string_view folder);

// The first start that finds the folder says where it is, once: a line in the chat of the current
// settlement's Mayor, which the person reads like any other line there. The store remembers that it
// was said ("kept_from_runs_told"), in the same transaction as the line, so no later start says it
// again, whether the line was read, its chat closed or the folder kept. Without the folder, or
// before a settlement has a Mayor, nothing is said or remembered, and a later start looks again.
// A start that has said it only reads.
void tell_of_kept_from_runs(Tolvet& t);

}  // namespace tolvet
