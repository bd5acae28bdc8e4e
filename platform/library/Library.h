#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A shared library loaded by file name from the folder of the running program: never from the
// current folder and never through a search path, so a file dropped elsewhere cannot be loaded.
class Library {
public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The folder holding the running program.
    static std::filesystem::path ProgramFolder();

    // Loads `fileName` (a bare file name such as "libkvrusb.so") from ProgramFolder(). A name with a
    // folder in it is refused. Loading again first unloads the library held.
    bool Load(std::string_view fileName);
    void Unload();
    bool IsLoaded() const { return handle_ != nullptr; }

    // The address of a symbol, or nullptr.
    void* Symbol(const char* name) const;

    template <class F>
    F Bind(const char* name) const {
        return reinterpret_cast<F>(Symbol(name));
    }

    // Binds each name into its pointer; returns the names that were not found (empty: all bound).
    struct Binding {
        const char* name;
        void** target;
    };
    std::vector<std::string> BindAll(const std::vector<Binding>& bindings) const;

    // What the last failed Load reported.
    const std::string& Error() const { return error_; }
    const std::filesystem::path& Path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::filesystem::path path_;
    std::string error_;
};

} // namespace platform
