// The handles our JNI faces hand to the application, and the check of every handle they receive.
//
// The rule every face follows:
// - a handle is an opaque number registered under its kind when its record is made, and never
//   handed out again in this process, whatever addresses the allocator gives later records;
// - 0, a freed handle (freed once or twice), a number never handed out, or a handle of another
//   kind (a CosyVoice model passed as a voice) never reaches a record: the call answers the face's
//   failure value and writes one line on standard error;
// - calls on one handle are serialised: a second call on the same handle waits for the first;
// - a free makes the handle unknown at once for new calls, waits for a call in progress on it to
//   end, and only then releases the record; calls that were waiting behind it are refused.
// Freeing 0 is silent: cleanup code frees whatever it holds, nothing included.
//
// Header only, so that the language-model bridge stays one self-contained object file. Each
// library that includes it keeps (or shares) one registry; kinds keep the faces apart either way.
#pragma once

#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

enum class YdKind : int {  // at most 7 kinds: the kind takes 3 bits of a handle
    tts_engine = 1,
    stt_engine,
    stt_vad,
    cv_model,
    cv_voice,
    llm_engine,
};

namespace yd_handles_detail {

struct Entry {
    Entry(YdKind k, void* r) : kind(k), rec(r) {}
    const YdKind kind;
    void* const rec;
    std::mutex call;     // held by the call in progress, then by the free
    bool freed = false;  // under `call`
};

struct Registry {
    std::mutex m;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> live;
    uint64_t made = 0;  // handles handed out so far, under m
};

// Never destroyed: an application thread may still call in while the process runs its exit handlers.
inline Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

inline uint64_t key(jlong h) { return static_cast<uint64_t>(h); }

// The n-th handle of a kind. The kind is part of the number, so that libraries that keep
// registries of their own still never hand out the same one; times an odd constant is one-to-one
// modulo 2^64, so no number comes twice before 2^61 handles, and the first ones are not small
// integers an application might make up.
inline uint64_t nth_handle(uint64_t n, YdKind kind) {
    return (n * 8u + static_cast<uint64_t>(kind)) * 0x9E3779B97F4A7C15ull;
}

// The live entry of h when it is of this kind; the handle stays registered.
inline std::shared_ptr<Entry> find(YdKind kind, jlong h) {
    if (h == 0) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.live.find(key(h));
    if (it == r.live.end() || it->second->kind != kind) return nullptr;
    return it->second;
}

}  // namespace yd_handles_detail

// The one line of a refused handle; `who` names the call, as "TtsJni.nativeSynthesize".
inline void yd_handle_refused(const char* who, jlong h) {
    std::fprintf(stderr, "%s: handle %#llx inconnu ou déjà libéré\n", who, static_cast<unsigned long long>(h));
}

// Registers a record just made and returns its new handle; 0 for no record, or when the registry
// cannot grow (the caller then releases the record itself).
inline jlong yd_handle_add(YdKind kind, void* rec) {
    using namespace yd_handles_detail;
    if (!rec) return 0;
    try {
        auto e = std::make_shared<Entry>(kind, rec);
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        uint64_t h = 0;
        while (h == 0) h = nth_handle(++r.made, kind);
        r.live.emplace(h, std::move(e));
        return static_cast<jlong>(h);
    } catch (...) {  // out of memory: no handle rather than an exception through JNI
        return 0;
    }
}

// One call on a handle: holds the handle for as long as it lives. A refused handle has written
// its line and converts to false.
class YdCall {
public:
    YdCall(YdKind kind, jlong h, const char* who) : entry_(yd_handles_detail::find(kind, h)) {
        if (entry_) {
            entry_->call.lock();
            if (entry_->freed) {  // freed while this call waited
                entry_->call.unlock();
                entry_.reset();
            }
        }
        if (!entry_) yd_handle_refused(who, h);
    }
    ~YdCall() {
        if (entry_) entry_->call.unlock();
    }
    YdCall(const YdCall&) = delete;
    YdCall& operator=(const YdCall&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }
    template <typename T>
    T* get() const {
        return entry_ ? static_cast<T*>(entry_->rec) : nullptr;
    }

private:
    std::shared_ptr<yd_handles_detail::Entry> entry_;
};

// Unregisters h at once, waits for a call in progress on it, then hands the record to release.
// Returns false (after the refusal line) for a handle that is not a live one of this kind;
// 0 returns false silently.
template <typename Release>
bool yd_handle_free(YdKind kind, jlong h, const char* who, Release release) {
    using namespace yd_handles_detail;
    if (h == 0) return false;
    std::shared_ptr<Entry> e;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.live.find(key(h));
        if (it != r.live.end() && it->second->kind == kind) {
            e = std::move(it->second);
            r.live.erase(it);
        }
    }
    if (!e) {
        yd_handle_refused(who, h);
        return false;
    }
    std::lock_guard<std::mutex> lock(e->call);
    e->freed = true;
    release(e->rec);
    return true;
}
