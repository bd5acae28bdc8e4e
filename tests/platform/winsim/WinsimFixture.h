#pragma once

#include "TestSupport.h"

#include "platform/winsim/Machine.h"
#include "platform/winsim/MachineTool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A machine seeded for one test.
class WinsimTest : public ::testing::Test {
protected:
    std::filesystem::path Root() const { return m_dir.path() / "machine"; }

    winsim::Machine& Seed(const std::string& seed) {
        std::string error;
        EXPECT_TRUE(winsim::SeedMachine(seed, m_dir.path(), Root(), &error)) << error;
        m_machine = std::make_unique<winsim::Machine>(Root());
        return *m_machine;
    }
    winsim::Machine& M() { return *m_machine; }
    std::string Events() const { return testsupport::ReadFile(Root() / "events.log"); }

    testsupport::TempDir m_dir;
    std::unique_ptr<winsim::Machine> m_machine;
};

inline std::vector<std::uint8_t> Bytes(const std::string& text, bool nul = true) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    if (nul) {
        out.push_back(0);
    }
    return out;
}
