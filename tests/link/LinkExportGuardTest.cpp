// The checked call both link libraries' exports make: the handle is told before the command number.

#include "link/LinkExportGuard.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Empty, since the tests only count whether the call was reached with a device.
struct Device {};

TEST(CheckedCall, AHandleThatNamesNothingIsToldFirstThenACommandOutsideTheTable) {
    CHandleTable<Device> table;
    void* open = nullptr;
    table.Insert(&open, std::make_shared<Device>(), [] {});
    void* closed = nullptr;
    const auto gone = std::make_shared<Device>();
    table.Insert(&closed, gone, [] {});
    // Copied before the erase, which sets the cell it is given to null; the copy keeps the old
    // value.
    void* copy = closed;
    table.Erase(&closed, gone, [] {});
    struct Case {
        const char* what;
        void** handle;
        int command;
        int result;
    };
    // The second case is wrong in both ways, a closed handle and command 0, so its result shows
    // which check comes first. The cases on the open cell sit on the table's two edges and one
    // step outside each.
    const Case cases[] = {
        {"no cell", nullptr, CMD_BR_EXECUTE, COMERR_NOTINITIALIZED},
        {"a copy of a closed cell, with a command outside the table", &copy, 0, COMERR_NOTINITIALIZED},
        {"below the table", &open, kFirstLinkCommand - 1, COMERR_BADCOMMAND},
        {"above the table", &open, kLastLinkCommand + 1, COMERR_BADCOMMAND},
        {"the first command", &open, kFirstLinkCommand, 7},
        {"the last command", &open, kLastLinkCommand, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        EXPECT_EQ(CheckedCall(table, c.handle, c.command,
                              [&](const std::shared_ptr<Device>&) {
                                  ++calls;
                                  return 7;
                              }),
                  c.result);
        // 7 comes only from the callable, so a result of 7 must mean exactly one call, and an
        // error code none at all.
        EXPECT_EQ(calls, c.result == 7 ? 1 : 0);
    }
}

} // namespace
