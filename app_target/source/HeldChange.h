#pragma once

// Whether the names of the files START held still lead to START's bytes, for the line a phone's page
// says of a release changed after START. The run goes on with the copies whatever the answer: this only
// tells the operator what is so.

#include "app_target/source/HeldRelease.h"

#include <string>
#include <vector>

enum class HeldChange {
    Same,    // the name leads to START's bytes (a mode change or a new link alone changes nothing)
    Changed, // other bytes at the name: written, copied or renamed over
    Removed, // nothing at the name
};

// The states of HeldTable::ChangeVerdict.
enum HeldChangeVerdict : int {
    HELD_VERDICT_NONE = 0,
    HELD_VERDICT_COMPARING = 1,
    HELD_VERDICT_SAME = 2,
    HELD_VERDICT_CHANGED = 3,
};

// What became of the name of the file at `place` of `table` (images[i] at i, the SW boot file at 0): its
// identity tells at once when it is START's or has another size; otherwise its bytes are compared with
// the copy, once per run, and a later change to the name counts as a change. Same for a place that holds
// no file. Any thread.
HeldChange ChangeOfHeldFile(const HeldTable& table, int place);

// A file of the release whose name no longer leads to START's bytes.
struct HeldFileChange {
    std::string path;
    HeldChange change = HeldChange::Changed;
    bool checked = false;           // START's MD5 check compared it (or a copy of either table) with its list
    bool main = false;              // of the main table's release
    bool tolvo = false;             // of the Tolvo table's release
    const HeldFile* file = nullptr; // the held file: of the first table that holds the name
};

// Every such file of the two tables' releases (either may be none), each name once, of each table that
// holds it: the main table's first, each table's SW boot file before its images.
std::vector<HeldFileChange> ChangesSinceStart(const HeldTable* main, const HeldTable* tolvo);
