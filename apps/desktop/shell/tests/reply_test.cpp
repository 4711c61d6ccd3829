/*
 * Exercises the promise behind Reply: each call gets exactly one answer, through a callback.
 * Recorder stores what the callback receives, and the tests then resolve, reject, move, overwrite
 * or drop replies and look at the stored answers.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "desktop/shell/shell.hpp"

using namespace kiv_desktop::shell;

namespace {

struct Recorder {
  std::vector<Answer> answers;
  Reply reply() {
    return Reply([this](Answer a) { answers.push_back(std::move(a)); });
  }
};

}  // namespace

TEST(ShellReply, AnswersOnceWhateverFollows) {
  Recorder r;
  {
    // The inner scope destroys the reply before the count is checked, so a second answer from its
    // destructor would show up too.
    auto reply = r.reply();
    reply.resolve("{\"ok\":true}");
    EXPECT_TRUE(reply.answered());
    reply.reject("too late");
  }
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], Answer("{\"ok\":true}"));
}

TEST(ShellReply, AnUnansweredCallIsRejectedWhenItsReplyGoes) {
  Recorder r;
  { auto reply = r.reply(); }
  ASSERT_EQ(r.answers.size(), 1u);
  ASSERT_FALSE(r.answers[0].has_value());
  EXPECT_EQ(r.answers[0].error(), "the command gave no answer");

  // Moving the reply elsewhere moves the duty to answer with it, and overwriting an unanswered
  // reply rejects the call it held.
  Recorder first, second;
  auto a = first.reply();
  auto b = second.reply();
  Reply moved(std::move(a));
  EXPECT_TRUE(first.answers.empty());
  // Afterwards `moved` answers for `second`; the call from `first` has its rejection already.
  moved = std::move(b);
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_FALSE(first.answers[0].has_value());
  moved.reject("refused");
  ASSERT_EQ(second.answers.size(), 1u);
  EXPECT_EQ(second.answers[0].error(), "refused");
}

TEST(ShellReply, AnswersFromTheThreadThatFinishes) {
  std::thread::id answered_on;
  Reply reply([&](Answer) { answered_on = std::this_thread::get_id(); });
  std::thread worker([r = std::move(reply)]() mutable { r.resolve("null"); });
  // Read before the join, after which the thread object no longer has this id.
  auto worker_id = worker.get_id();
  worker.join();
  EXPECT_EQ(answered_on, worker_id);
}
