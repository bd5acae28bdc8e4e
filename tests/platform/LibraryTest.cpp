/*
 * Loads a shared library from the program's own folder and calls its functions through pointers
 * bound by name. Names with a folder, or without a file there, must fail with an error text and
 * leave nothing loaded. Moving a Library hands the loaded state over.
 */
#include "platform/library/Library.h"

#include <gtest/gtest.h>

using platform::Library;

TEST(Library, LoadsFromTheProgramFolderAndBindsByName) {
    Library lib;
    ASSERT_TRUE(lib.Load("libkvrtestplugin.so")) << lib.Error();
    EXPECT_EQ(lib.Path().parent_path(), Library::ProgramFolder());
    auto answer = lib.Bind<int (*)()>("KvrTestAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    int (*a)() = nullptr;
    const char* (*n)() = nullptr;
    void* missing = nullptr;
    // BindAll stores addresses through the given pointers and returns the names it did not find,
    // here one of three.
    auto notFound = lib.BindAll({{"KvrTestAnswer", reinterpret_cast<void**>(&a)},
                                 {"KvrTestName", reinterpret_cast<void**>(&n)},
                                 {"KvrTestAbsent", &missing}});
    ASSERT_EQ(notFound, std::vector<std::string>{"KvrTestAbsent"});
    EXPECT_STREQ(n(), "plugin");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(lib.Symbol("KvrTestHidden"), nullptr);
}

TEST(Library, RefusesNamesWithAFolderAndMissingFiles) {
    // A bare name such as libz.so.1 must fail too, even where the system's own library search
    // would find it.
    for (const char* name :
         {"./libkvrtestplugin.so", "/usr/lib/libz.so", "..\\x.so", "", "..", "libnothere.so", "libz.so.1"}) {
        Library lib;
        EXPECT_FALSE(lib.Load(name)) << name;
        EXPECT_FALSE(lib.IsLoaded()) << name;
        EXPECT_FALSE(lib.Error().empty()) << name;
        EXPECT_EQ(lib.Symbol("KvrTestAnswer"), nullptr);
    }
}

TEST(Library, MovesOwnership) {
    Library a;
    ASSERT_TRUE(a.Load("libkvrtestplugin.so"));
    Library b = std::move(a);
    EXPECT_FALSE(a.IsLoaded()); // NOLINT(bugprone-use-after-move): checking the moved-from state
    ASSERT_TRUE(b.IsLoaded());
    EXPECT_NE(b.Symbol("KvrTestName"), nullptr);
}
