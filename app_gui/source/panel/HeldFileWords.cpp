/*
 * Turns the state of a file named in a table into the words an operator reads. The name is judged
 * first, then whether the file is held, and the read status last.
 */
#include "panel/HeldFileWords.h"

#include "app_target/source/HeldRelease.h"

#include <cstring>

std::string HeldFileWhy(const HeldFile& file) {
    switch (file.name) {
    case HeldFileName::Empty:
        return "no file named in the table";
    case HeldFileName::LeadsOut:
        return "leads out of the table's folder";
    case HeldFileName::Usable:
        break;
    }
    if (file.Held()) {
        return {};
    }
    switch (file.result.status) {
    case platform::file::ReadStatus::Ok:
        return {};
    case platform::file::ReadStatus::Missing:
        return "missing";
    case platform::file::ReadStatus::NotAFile:
        return "cannot be read: not a regular file";
    // Both statuses fall through to the system's text for the stored error number.
    case platform::file::ReadStatus::TooLarge:
    case platform::file::ReadStatus::Failed:
        break;
    }
    return std::string("cannot be read: ") + std::strerror(file.result.error);
}
