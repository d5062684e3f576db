// The board's own fidelity: each rule of the core and peripheral models,
// shown on small images built for the purpose.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include "board_test_support.h"
#include "exceptions.h"
#include "scb.h"
#include "stm32f303xc.h"

namespace kx::board::test {
namespace {

constexpr uint64_t kMs = 1'000'000;

void expect_finished(const ImageRun& r, const StopInfo& s) {
    EXPECT_EQ(s.reason, StopInfo::Reason::EndlessLoop) << s.message;
    EXPECT_EQ(s.symbol, "image_finished") << s.message;
    EXPECT_TRUE(r.done());
}

std::vector<uint32_t> order(const ImageRun& r) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < r.result(0); ++i) v.push_back(r.result(8 + i));
    return v;
}

// ---- exception entry and return ----

TEST(Exceptions, FpFrameSurvivesAHandlerAndPendSvTailChains) {
    ImageRun r("exceptions", 0);
    const StopInfo& s = r.run(10 * kMs);
    expect_finished(r, s);
    // SysTick in and out, then PendSV straight after it, then the thread.
    EXPECT_EQ(order(r), (std::vector<uint32_t>{0x10, 0x11, 0x20, 0x50}));
    EXPECT_EQ(r.result(1), 0xFFFFFFE9u) << "thread with FP context: extended frame, main stack";
    EXPECT_EQ(r.result(3), 0u) << "S0-S15 came back from the frame";
    EXPECT_EQ(r.result(2) & 0xF8000000u, 0xF8000000u) << "NZCVQ came back from the frame";
    bool chained = false;
    for (const ExceptionEvent& e : r.rec.exceptions) {
        if (e.entry && e.exc == kExcPendSv) chained = e.tail_chained;
    }
    EXPECT_TRUE(chained);
}

TEST(Exceptions, SvcSeesAndChangesTheCallersR0) {
    ImageRun r("exceptions", 1);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(2), 43u);
    EXPECT_EQ(order(r), (std::vector<uint32_t>{0x40, 0x50}));
}

TEST(Exceptions, PrigroupDecidesWhetherAnInterruptPreemptsAHandler) {
    struct Case {
        uint32_t mode;
        std::vector<uint32_t> order;
    };
    for (const Case& c : {Case{2, {0x10, 0x30, 0x11, 0x50}},    // group 0x40 beats group 0x50
                          Case{3, {0x10, 0x11, 0x30, 0x50}}}) {  // both in group 0x40: it waits
        ImageRun r("exceptions", c.mode);
        expect_finished(r, r.run(10 * kMs));
        EXPECT_EQ(order(r), c.order) << "mode " << c.mode;
        EXPECT_EQ(r.result(3), 0x5040u) << "priority bytes keep their top four bits";
    }
}

TEST(Exceptions, PrimaskHoldsAPendingInterruptUntilCleared) {
    ImageRun r("exceptions", 4);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(2), 0u) << "taken while masked";
    EXPECT_EQ(r.result(3), 1u) << "no longer pending while masked";
    EXPECT_EQ(r.result(4), 1u) << "not taken once unmasked";
}

TEST(Exceptions, BasepriMasksPrioritiesAtOrBelowIt) {
    ImageRun r("exceptions", 5);
    expect_finished(r, r.run(10 * kMs));
    EXPECT_EQ(r.result(2), 0u);
    EXPECT_EQ(r.result(3), 0u);
    EXPECT_EQ(r.result(4), 1u);
}

}  // namespace
}  // namespace kx::board::test
