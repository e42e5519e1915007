// What the UDP listener decides before it keeps anything for a sender: whether its token is its
// own, and whether it may be answered now.

#include "panels/answerlimiter.h"
#include "panels/sourcetokens.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(SourceTokens, BoundToTheAddressAndPortAndTheRun) {
    const SourceTokens tokens(QByteArray(32, 'k'));
    const QHostAddress board(QStringLiteral("192.168.1.20"));
    const panelwire::Token token = tokens.tokenFor(board, 4811);
    EXPECT_TRUE(tokens.matches(token, board, 4811));
    // The same board as a dual-stack socket reports it.
    EXPECT_TRUE(tokens.matches(token, QHostAddress(QStringLiteral("::ffff:192.168.1.20")), 4811));
    EXPECT_FALSE(tokens.matches(token, board, 4812));
    EXPECT_FALSE(tokens.matches(token, QHostAddress(QStringLiteral("192.168.1.21")), 4811));
    EXPECT_FALSE(tokens.matches(std::span(token).first(7), board, 4811));
    // Another run, another secret.
    EXPECT_FALSE(SourceTokens(QByteArray(32, 'K')).matches(token, board, 4811));
    EXPECT_NE(SourceTokens().tokenFor(board, 4811), SourceTokens().tokenFor(board, 4811));
}

TEST(AnswerLimiter, EachSenderAndAllTogetherAreAnsweredAtABoundedRate) {
    AnswerLimiter limiter;
    int answered = 0;
    for (int i = 0; i < 1000; ++i)
        answered += limiter.allow(7, kMs) ? 1 : 0;
    EXPECT_EQ(answered, static_cast<int>(AnswerLimiter::kPerSenderBurst));
    // Another sender is not held back by the first.
    EXPECT_TRUE(limiter.allow(8, kMs));
    // A quarter of a second later the first gets one answer more (4 a second).
    EXPECT_TRUE(limiter.allow(7, 251 * kMs));
    EXPECT_FALSE(limiter.allow(7, 251 * kMs));

    // A thousand senders at once: no more than the total's burst, then its rate.
    AnswerLimiter many;
    answered = 0;
    for (std::uint64_t sender = 0; sender < 1000; ++sender)
        answered += many.allow(sender, 0) ? 1 : 0;
    EXPECT_EQ(answered, static_cast<int>(AnswerLimiter::kTotalBurst));
    answered = 0;
    for (std::uint64_t sender = 0; sender < 1000; ++sender)
        answered += many.allow(sender, 1000 * kMs) ? 1 : 0;
    EXPECT_EQ(answered, static_cast<int>(AnswerLimiter::kTotalBurst));
}

} // namespace
} // namespace zavrix
