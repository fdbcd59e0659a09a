// The registry on its own, with records that count their releases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "yd_handles.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Rec {
    int value = 7;
    std::atomic<int> releases{0};
};

jlong handle_of(const void* p) { return static_cast<jlong>(reinterpret_cast<uintptr_t>(p)); }

std::string refusal(const char* who, jlong h) {
    char line[128];
    std::snprintf(line, sizeof line, "%s: handle %#llx inconnu ou déjà libéré\n", who,
                  static_cast<unsigned long long>(h));
    return line;
}

// 0, freed, freed twice, never handed out, or of another kind: refused with one line each.
TEST(Handles, DeadAndForeignHandlesAreRefused) {
    Rec rec, model, stranger;
    const jlong h = yd_handle_add(YdKind::cv_voice, &rec);
    const jlong m = yd_handle_add(YdKind::cv_model, &model);
    ASSERT_NE(h, 0);
    ASSERT_NE(m, 0);
    {
        YdCall call(YdKind::cv_voice, h, "t");
        ASSERT_TRUE(call);
        EXPECT_EQ(call.get<Rec>()->value, 7);
    }
    auto release = [](void* r) { ++static_cast<Rec*>(r)->releases; };
    EXPECT_TRUE(yd_handle_free(YdKind::cv_voice, h, "t", release));
    EXPECT_EQ(rec.releases, 1);

    struct Case { const char* name; YdKind kind; jlong h; };
    const Case cases[] = {
        {"zero", YdKind::cv_voice, 0},
        {"freed", YdKind::cv_voice, h},
        {"never handed out", YdKind::cv_voice, handle_of(&stranger)},
        {"model as a voice", YdKind::cv_voice, m},
        {"voice kind of another face", YdKind::tts_engine, m},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        YdCall call(c.kind, c.h, "Face.call");
        EXPECT_FALSE(call);
        EXPECT_EQ(call.get<Rec>(), nullptr);
        EXPECT_EQ(GetCapturedStderr(), refusal("Face.call", c.h));
        if (c.h == 0) continue;
        CaptureStderr();
        EXPECT_FALSE(yd_handle_free(c.kind, c.h, "Face.free", release));
        EXPECT_EQ(GetCapturedStderr(), refusal("Face.free", c.h));
    }
    // freeing 0 is silent
    CaptureStderr();
    EXPECT_FALSE(yd_handle_free(YdKind::cv_voice, 0, "Face.free", release));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(rec.releases, 1);
    EXPECT_EQ(model.releases, 0);
    EXPECT_EQ(stranger.releases, 0);

    // the model survived every foreign use
    EXPECT_TRUE(yd_handle_free(YdKind::cv_model, m, "t", release));
    EXPECT_EQ(model.releases, 1);
    EXPECT_EQ(yd_handle_add(YdKind::cv_model, nullptr), 0);
}

// A record made at the address of a freed one gets a new handle: the stale handle stays refused
// and cannot reach, or free, the new record. No two records of any kinds share a number.
TEST(Handles, AFreedHandleNeverComesBack) {
    std::set<jlong> seen;
    std::set<const void*> addresses;
    bool address_came_back = false;
    std::vector<jlong> stale;
    for (int kind = static_cast<int>(YdKind::tts_engine); kind <= static_cast<int>(YdKind::llm_engine); ++kind) {
        for (int i = 0; i < 200; ++i) {
            Rec* rec = new Rec();  // the allocator hands the freed block back at once
            if (!addresses.insert(rec).second) address_came_back = true;
            const jlong h = yd_handle_add(static_cast<YdKind>(kind), rec);
            ASSERT_NE(h, 0);
            EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " handed out twice";
            for (jlong old : stale) {
                CaptureStderr();
                EXPECT_FALSE(YdCall(static_cast<YdKind>(kind), old, "t"));
                GetCapturedStderr();
            }
            if (!stale.empty()) {
                CaptureStderr();
                EXPECT_FALSE(yd_handle_free(static_cast<YdKind>(kind), stale.back(), "Face.free", [](void*) {}));
                EXPECT_EQ(GetCapturedStderr(), refusal("Face.free", stale.back()));
            }
            {
                YdCall call(static_cast<YdKind>(kind), h, "t");
                ASSERT_TRUE(call);
                EXPECT_EQ(call.get<Rec>(), rec);
            }
            EXPECT_TRUE(yd_handle_free(static_cast<YdKind>(kind), h, "t",
                                       [](void* r) { delete static_cast<Rec*>(r); }));
            if (stale.size() < 8) stale.push_back(h);
            else stale[static_cast<size_t>(i) % 8] = h;
        }
        stale.clear();
    }
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed blocks back on purpose
    EXPECT_TRUE(address_came_back) << "the allocator never reused a block: the stale handles met no new record";
#else
    (void)address_came_back;
#endif
}

// A free while a call is inside waits for it, and the record is released only after the call
// ended; calls after the free (or queued behind it) are refused.
TEST(Handles, FreeWaitsForTheCallInProgress) {
    Rec rec;
    const jlong h = yd_handle_add(YdKind::llm_engine, &rec);
    std::atomic<bool> inside{false}, leave{false}, released_while_inside{false}, freed{false};
    std::thread caller([&] {
        YdCall call(YdKind::llm_engine, h, "t");
        ASSERT_TRUE(call);
        inside = true;
        while (!leave) std::this_thread::yield();
        released_while_inside = rec.releases != 0;
    });
    while (!inside) std::this_thread::yield();
    std::thread freer([&] {
        yd_handle_free(YdKind::llm_engine, h, "t", [](void* r) { ++static_cast<Rec*>(r)->releases; });
        freed = true;
    });
    // Unknown at once for new calls, while the first call still holds the record: a new call
    // answers without waiting for the one inside. The free unregisters before it waits; a busy
    // machine may take a while to run the freer at all.
    for (int i = 0; i < 10000 && yd_handles_detail::find(YdKind::llm_engine, h); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(yd_handles_detail::find(YdKind::llm_engine, h)) << "the free never unregistered the handle";
    std::atomic<bool> probed{false}, refused{false};
    std::thread probe([&] {
        refused = !YdCall(YdKind::llm_engine, h, "t");
        probed = true;
    });
    for (int i = 0; i < 2000 && !probed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(probed) << "a call on a handle being freed waited for the call inside";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(freed);
    EXPECT_EQ(rec.releases, 0);
    leave = true;
    caller.join();
    freer.join();
    probe.join();
    EXPECT_TRUE(refused);
    EXPECT_FALSE(released_while_inside);
    EXPECT_TRUE(freed);
    EXPECT_EQ(rec.releases, 1);
}

// Calls on one handle never overlap; calls on two handles may.
TEST(Handles, CallsOnOneHandleAreSerialised) {
    Rec a;
    const jlong h = yd_handle_add(YdKind::stt_vad, &a);
    std::atomic<int> in_call{0}, most{0};
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            YdCall call(YdKind::stt_vad, h, "t");
            ASSERT_TRUE(call);
            const int now = ++in_call;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --in_call;
        }
    };
    std::thread t1(work), t2(work), t3(work);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(yd_handle_free(YdKind::stt_vad, h, "t", [](void*) {}));
}

}  // namespace
