#pragma once

#include <string>

namespace platform {
class Library;
}

// The two link libraries a sequencer binds by name. Each is loaded once per process from the program's
// folder and kept loaded until the process ends, so that every pointer bound from it (the progress
// callback a library keeps included) stays valid whatever the sequencers bind later.
enum class LinkLibraryKind { Usb, Uart };

// The loaded library of that kind; nullptr when it cannot be loaded (tried again at the next call).
// GUI thread (binding), but safe from any thread.
const platform::Library* LoadLinkLibrary(LinkLibraryKind kind);

// "libkvrusb.so" and "libkvruart.so", unless a test named another file.
std::string LinkLibraryFileName(LinkLibraryKind kind);
// For tests: the file a kind is loaded from from now on ("" restores the usual one).
void SetLinkLibraryFileName(LinkLibraryKind kind, const std::string& fileName);
