#pragma once

// The words of START's hold of the release: what HeldRelease.h tells as facts, as the operator reads it.

#include "panel/HeldFileWords.h" // HeldFileWhy: a file of the release not held

#include <string>

struct ReleaseHold;

// What the operator reads when START's hold of the release did not end held: the file, each folder
// tried and why, and what to do. Empty for a release held.
std::string HoldRefusalWords(const ReleaseHold& hold);
