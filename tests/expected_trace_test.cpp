// The tests' own model of the replies: its draws give the replies written down, and the bytes it
// lays out are those pinned byte by byte.
#include "tests/expected_trace.h"

#include <gtest/gtest.h>

namespace {

TEST(ModelDraws, GiveTheRepliesWrittenDown) {
  ModelDraws draws;
  for (const ReplyValues& written : kFirstTenReplies) {
    const ReplyValues drawn = NextReplyValues(draws);
    EXPECT_EQ(drawn.moteid, written.moteid);
    EXPECT_EQ(std::vector<int>(drawn.channels, drawn.channels + 4),
              std::vector<int>(written.channels, written.channels + 4))
        << "mote " << written.moteid;
  }
}

TEST(ReplyBytes, LaysOutThePinnedReplies) {
  EXPECT_EQ(ReplyBytes(kFirstTenReplies[0]), kFirstReply);
  EXPECT_EQ(ReplyBytes(kFirstTenReplies[1]), kSecondReply);
  // A mote id above 255 takes its second byte: 705 is 0x02c1.
  EXPECT_EQ(ReplyBytes(kFirstTenReplies[2]),
            (Bytes{0x27, 0xA5, 0x00, 0x00, 0x00, 0x0E, 0xC1, 0x02, 0x01, 61,
                   0x00, 0x02, 27,   0x00, 0x03, 81,   0x00, 0x04, 45,   0x00}));
}

}  // namespace
