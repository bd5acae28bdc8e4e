/*
 * Holds one dlopen handle at a time and gives out addresses from it. Load puts a bare name behind
 * the folder that ProgramFolder reads and keeps the handle; Symbol looks names up in it, and
 * BindAll goes through Symbol for a whole table. Addresses already handed out must not be used
 * after Unload, which Load, move assignment and the destructor all run.
 */
#include "platform/library/Library.h"

#include <dlfcn.h>
#include <utility>

namespace platform {

Library::~Library() {
    Unload();
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)),
      error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        Unload();
        // The source gives up its handle, so that its destructor does not close the same library
        // again.
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
    }
    return *this;
}

std::filesystem::path Library::ProgramFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return exe.parent_path();
}

bool Library::Load(std::string_view fileName) {
    // The old library goes before the name is checked, so a refused name also leaves nothing
    // loaded.
    Unload();
    error_.clear();
    if (fileName.empty() || fileName.find('/') != std::string_view::npos ||
        fileName.find('\\') != std::string_view::npos || fileName == "." || fileName == "..") {
        error_ = "not a bare library file name: " + std::string(fileName);
        return false;
    }
    std::filesystem::path folder = ProgramFolder();
    if (folder.empty()) {
        error_ = "cannot find the program's folder";
        return false;
    }
    path_ = folder / std::string(fileName);
    // An absolute path keeps dlopen from searching anywhere else.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = ::dlerror();
        error_ = e != nullptr ? e : "cannot load " + path_.string();
        return false;
    }
    return true;
}

void Library::Unload() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void* Library::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(handle_, name);
}

std::vector<std::string> Library::BindAll(const std::vector<Binding>& bindings) const {
    std::vector<std::string> missing;
    for (const Binding& b : bindings) {
        // A name not found stores nullptr over whatever the target held.
        void* p = Symbol(b.name);
        *b.target = p;
        if (p == nullptr) {
            missing.emplace_back(b.name);
        }
    }
    return missing;
}

} // namespace platform
