/*
 * Checks that a handle table gives out an object only while its cell is open, whoever holds a copy
 * of the cell. Open inserts a Thing and returns the cell's value, which each test keeps in
 * variables of its own and looks up by their address. Lookups made before a close fill the
 * thread's memory, and the closes, the second thread and the replaced table then try to make that
 * memory answer wrongly.
 */
#include "link/HandleTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

struct Thing {
    int value = 0;
};

using Table = CHandleTable<Thing>;

// The local cell is gone on return, so later lookups can rest only on the value it held, not on
// its address.
void* Open(Table& table, const std::shared_ptr<Thing>& thing) {
    void* cell = nullptr;
    table.Insert(&cell, thing, [] {});
    return cell;
}

// Every lookup below runs twice on the same thread: the second may be answered from the thread's
// memory of the first, and must say the same.
TEST(HandleTable, ACellAndItsCopiesNameNothingOnceClosed) {
    Table table;
    auto thing = std::make_shared<Thing>();
    void* cell = Open(table, thing);
    void* copy = cell;
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(table.Find(&cell), thing);
        EXPECT_EQ(table.Find(&copy), thing);
    }
    table.Erase(&cell, thing, [] {});
    EXPECT_EQ(cell, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(table.Find(&cell), nullptr);
        EXPECT_EQ(table.Find(&copy), nullptr) << "a copy of a closed cell";
    }
    void* junk = reinterpret_cast<void*>(uintptr_t{12345});
    EXPECT_EQ(table.Find(&junk), nullptr);
    EXPECT_EQ(table.Find(nullptr), nullptr);
}

TEST(HandleTable, AClosedObjectIsFreedThoughItWasLookedUp) {
    Table table;
    auto thing = std::make_shared<Thing>();
    std::weak_ptr<Thing> watch = thing;
    void* cell = Open(table, thing);
    EXPECT_EQ(table.Find(&cell), thing);
    table.Erase(&cell, thing, [] {});
    // With the test's own reference dropped, the object lives on only if the table or the thread's
    // memory of the lookup still owns it.
    thing.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(HandleTable, AnEraseOnOneThreadIsSeenByAnother) {
    Table table;
    auto first = std::make_shared<Thing>(Thing{1});
    auto second = std::make_shared<Thing>(Thing{2});
    void* a = Open(table, first);
    void* b = Open(table, second);
    void* copyOfA = a;
    EXPECT_EQ(table.Find(&copyOfA), first);
    // Joining at once puts the erase before the next lookup, so the result does not depend on
    // timing.
    std::thread([&] { table.Erase(&a, first, [] {}); }).join();
    EXPECT_EQ(table.Find(&copyOfA), nullptr);
    EXPECT_EQ(table.Find(&b), second);
}

TEST(HandleTable, ATableMadeAfterAGoneOneDoesNotAnswerForIt) {
    auto table = std::make_unique<Table>();
    auto thing = std::make_shared<Thing>();
    void* oldCell = Open(*table, thing);
    EXPECT_EQ(table->Find(&oldCell), thing);
    // The first table is freed before the second is made, so that the address can be reused.
    table.reset();
    table = std::make_unique<Table>(); // quite possibly where the first one was
    EXPECT_EQ(table->Find(&oldCell), nullptr) << "its first number is the gone table's";
}

} // namespace
