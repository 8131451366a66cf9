// The models' control replies: the text as formatted, or cut to the room with its terminator and
// a length that never counts the terminator.
#include "simulator/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ModelReply, FitsOrIsCutBeforeItsTerminator) {
  struct Case {
    size_t cap;
    const char* text;  // what the reply holds
  };
  const Case cases[] = {
      {64, "gnss 3 sessions"},
      {16, "gnss 3 sessions"},  // exactly fits with its terminator
      {8, "gnss 3 "},
      {1, ""},
  };
  for (const Case& c : cases) {
    char out[80];
    std::memset(out, '#', sizeof out);
    size_t len = 99;
    EXPECT_EQ(sim::model_reply(out, c.cap, &len, -1, "gnss %d sessions", 3), -1) << c.cap;
    EXPECT_EQ(std::string(out, len), c.text) << c.cap;
    EXPECT_EQ(out[len], '\0') << c.cap;
    EXPECT_EQ(out[c.cap], '#') << c.cap << ": wrote past the room";
  }
  size_t len = 99;
  EXPECT_EQ(sim::model_reply(nullptr, 0, &len, 0, "anything"), 0);
  EXPECT_EQ(len, 0u);
}

}  // namespace
