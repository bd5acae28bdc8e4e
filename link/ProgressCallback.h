#pragma once

// The caller's progress function: its user data and one value (a percentage of a download, or a tick
// of a long wait).
typedef void (*ProgressCallback)(void* userData, int value);
