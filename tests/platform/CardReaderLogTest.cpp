/*
 * Checks that log text is formatted as printf does, reaches the installed callback with its line
 * ending kept and is cut to 255 characters, and that text logged without a callback is dropped;
 * sink() collects the lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cardreader/cardreader.h"

namespace {

std::vector<std::string> g_lines;

void sink(const char* text) {
    g_lines.emplace_back(text);
}

}  // namespace

TEST(CardReaderLog, ReachesTheSinkCutTo255Characters) {
    g_lines.clear();
    cardreader_set_log_callback(nullptr);
    cardreader_log("dropped %d", 1);
    EXPECT_TRUE(g_lines.empty());

    cardreader_set_log_callback(sink);
    cardreader_log("MAKE CARD %s\r\n", "OK");
    cardreader_log("%s", std::string(400, 'x').c_str());
    cardreader_set_log_callback(nullptr);
    ASSERT_EQ(2u, g_lines.size());
    EXPECT_EQ("MAKE CARD OK\r\n", g_lines[0]);
    EXPECT_EQ(std::string(255, 'x'), g_lines[1]);
}
