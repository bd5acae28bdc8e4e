#pragma once

#include <string>

struct ReleaseHold;

// What the operator reads when START's hold of the release did not end held: the file, each folder
// tried and why, and what to do. Empty for a release held.
std::string HoldRefusalWords(const ReleaseHold& hold);
