#pragma once

#include <string>

struct HeldFile;

// Why START holds nothing of a file a table names, as the operator reads it after the file's name:
// "missing", "leads out of the table's folder", "cannot be read: <reason>"...; empty for a file held or
// read for its MD5 alone.
std::string HeldFileWhy(const HeldFile& file);
