// The real agent with a standard error that takes nothing, over two ticks:
// the second tick, a minute after the first, still starts the due jobs.
// Waits for a real turn of the minute (ctest label "slow").
#include "tests/support/AgentScene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace testing_support;

namespace {

class SurroundingsLaterTicksTest : public SceneTest {};

TEST_F(SurroundingsLaterTicksTest, LaterTicksStartTheirJobsWhateverStandardErrorDoes) {
  WaitForAnEarlySecond();
  Scene unread, readerGone;
  const StandardErrorPipe unreadPipe(StandardErrorKind::pipeNeverRead);
  const StandardErrorPipe goneReaderPipe(StandardErrorKind::pipeWithoutReader);
  StartWithStandardError(unread, unreadPipe, 300);
  StartWithStandardError(readerGone, goneReaderPipe, 300);
  ASSERT_TRUE(
      WaitFor([&] { return unread.starts().size() + readerGone.starts().size() == 2; }, std::chrono::seconds(20)));
  const auto tick2 = NextTickAfterChanges();

  ASSERT_TRUE(WaitFor([&] { return unread.starts().size() + readerGone.starts().size() == 4; },
                      UntilAfter(tick2, std::chrono::seconds(20))));
  for (Scene* s : {&unread, &readerGone}) {
    SCOPED_TRACE(s == &unread ? "a pipe never read" : "a pipe whose reader has gone");
    EXPECT_EQ(s->starts().size(), 2u);
    EXPECT_TRUE(s->agent->alive());
  }
}

}  // namespace
