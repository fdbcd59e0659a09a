// Stand-in for the Hexagon NPU back-end, for machines without one: a ggml back-end library,
// loaded with ggml_backend_load, that registers one device named "HTP0". The device keeps its
// tensors in buffers of its own (not host buffers, so the scheduler copies across as it would
// for a real accelerator) and computes every graph on a private CPU back-end with the thread
// count llama.cpp sets through "ggml_backend_set_n_threads".
//
// Extra entry points for tests, reached through ggml_backend_reg_get_proc_address:
//   "ydrela_htp_compute_count"  long(void): graphs computed on HTP0 since the library loaded
//   "ydrela_htp_last_n_threads" int(void):  thread count last set on an HTP0 back-end
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "ggml-backend-impl.h"
#include "ggml-cpu.h"

namespace {

// One value serves three places: the alignment of each allocation, the unit its size is rounded
// to, and the alignment reported to ggml through buft_alignment.
constexpr size_t kAlign = 64;
constexpr const char * kName = "HTP0";

// Process-wide and atomic, because back-ends may compute on different threads while a test reads
// the count.
std::atomic<long> g_computes{0};
std::atomic<int> g_last_threads{0};

// --- buffers -------------------------------------------------------------------------------------

struct HtpBuffer {
    // Comes from std::aligned_alloc in buft_alloc, so buf_free must release it with std::free and
    // not with delete.
    void * data;
    // The rounded-up size of the allocation, which can exceed the size ggml asked for; buf_clear
    // fills all of it.
    size_t size;
};

// Declared early because buf_cpy compares against this type, while the object behind it is defined
// after the interface tables that lead back to buf_cpy.
ggml_backend_buffer_type * htp_buft();

// Releases the memory and the context; the ggml_backend_buffer object itself is deleted by ggml
// once this callback returns.
void buf_free(ggml_backend_buffer_t b) {
    auto * ctx = static_cast<HtpBuffer *>(b->context);
    std::free(ctx->data);
    delete ctx;
}

void * buf_base(ggml_backend_buffer_t b) { return static_cast<HtpBuffer *>(b->context)->data; }

void buf_memset(ggml_backend_buffer_t, ggml_tensor * t, uint8_t value, size_t offset, size_t size) {
    std::memset(static_cast<char *>(t->data) + offset, value, size);
}

void buf_set(ggml_backend_buffer_t, ggml_tensor * t, const void * data, size_t offset, size_t size) {
    std::memcpy(static_cast<char *>(t->data) + offset, data, size);
}

void buf_get(ggml_backend_buffer_t, const ggml_tensor * t, void * data, size_t offset, size_t size) {
    std::memcpy(data, static_cast<const char *>(t->data) + offset, size);
}

// Returning false is not an error: it tells ggml that no direct copy was made, and ggml then moves
// the data through the get and set callbacks.
bool buf_cpy(ggml_backend_buffer_t, const ggml_tensor * src, ggml_tensor * dst) {
    // A direct memcpy needs a source pointer that the CPU can read, which holds for host buffers
    // and for buffers of this type, since both are ordinary process memory.
    if (src->buffer && (ggml_backend_buffer_is_host(src->buffer) || src->buffer->buft == htp_buft())) {
        std::memcpy(dst->data, src->data, ggml_nbytes(src));
        return true;
    }
    return false;
}

void buf_clear(ggml_backend_buffer_t b, uint8_t value) {
    auto * ctx = static_cast<HtpBuffer *>(b->context);
    std::memset(ctx->data, value, ctx->size);
}

const ggml_backend_buffer_i kBufferIface = {
    /* .free_buffer   = */ buf_free,
    /* .get_base      = */ buf_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ buf_memset,
    /* .set_tensor    = */ buf_set,
    /* .get_tensor    = */ buf_get,
    /* .cpy_tensor    = */ buf_cpy,
    /* .clear         = */ buf_clear,
    /* .reset         = */ nullptr,
};

const char * buft_name(ggml_backend_buffer_type_t) { return kName; }

// Returns null when either allocation fails, with nothing left behind.
ggml_backend_buffer_t buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    // std::aligned_alloc wants a multiple of the alignment, so 100 bytes become 163 / 64 * 64 =
    // 128, and an empty request becomes 64 so that the buffer still has a valid base address.
    const size_t bytes = ((size ? size : 1) + kAlign - 1) / kAlign * kAlign;
    void * data = std::aligned_alloc(kAlign, bytes);
    if (!data) return nullptr;
    auto * ctx = new (std::nothrow) HtpBuffer{data, bytes};
    if (!ctx) {
        std::free(data);
        return nullptr;
    }
    // ggml is told the requested size, not the rounded one kept in the context.
    return ggml_backend_buffer_init(buft, kBufferIface, ctx, size);
}

size_t buft_alignment(ggml_backend_buffer_type_t) { return kAlign; }

bool buft_is_host(ggml_backend_buffer_type_t) { return false; }

// --- back-end (stream) -----------------------------------------------------------------------------

struct HtpBackend {
    // Owned by this record: created in dev_init, released in backend_free.
    ggml_backend_t cpu;
};

ggml_guid_t htp_guid() {
    // Static because ggml keeps the returned pointer for as long as the back-end lives.
    static ggml_guid guid = {0x79, 0x64, 0x72, 0x65, 0x6c, 0x61, 0x2d, 0x68,
                             0x74, 0x70, 0x30, 0x2d, 0x73, 0x74, 0x75, 0x62};
    return &guid;
}

const char * backend_name(ggml_backend_t) { return kName; }

void backend_free(ggml_backend_t backend) {
    auto * ctx = static_cast<HtpBackend *>(backend->context);
    // The inner back-end goes first, as its pointer is held in the context deleted next.
    ggml_backend_free(ctx->cpu);
    delete ctx;
    delete backend;
}

ggml_status backend_compute(ggml_backend_t backend, ggml_cgraph * graph) {
    // Counted before the computation, so a graph that fails is counted too.
    g_computes.fetch_add(1);
    // The CPU back-end can work on the tensors where they lie, because HTP0 buffers are plain
    // process memory behind a non-host label.
    return ggml_backend_graph_compute(static_cast<HtpBackend *>(backend->context)->cpu, graph);
}

const ggml_backend_i kBackendIface = {
    /* .get_name           = */ backend_name,
    /* .free               = */ backend_free,
    /* .set_tensor_async   = */ nullptr,
    /* .get_tensor_async   = */ nullptr,
    /* .cpy_tensor_async   = */ nullptr,
    /* .synchronize        = */ nullptr,
    /* .graph_plan_create  = */ nullptr,
    /* .graph_plan_free    = */ nullptr,
    /* .graph_plan_update  = */ nullptr,
    /* .graph_plan_compute = */ nullptr,
    /* .graph_compute      = */ backend_compute,
    /* .event_record       = */ nullptr,
    /* .event_wait         = */ nullptr,
    /* .graph_optimize     = */ nullptr,
};

void set_n_threads(ggml_backend_t backend, int n_threads) {
    // The compute callback identifies a back-end of this library. Without the test, the context of
    // some other back-end would be read as an HtpBackend.
    if (!backend || backend->iface.graph_compute != backend_compute) return;
    // Shared by all HTP0 back-ends: the latest call wins, whichever back-end it was made for.
    g_last_threads.store(n_threads);
    ggml_backend_cpu_set_n_threads(static_cast<HtpBackend *>(backend->context)->cpu, n_threads);
}

long compute_count() { return g_computes.load(); }
int last_n_threads() { return g_last_threads.load(); }

// --- device ----------------------------------------------------------------------------------------

ggml_backend_dev_t cpu_device() { return ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0); }

const char * dev_name(ggml_backend_dev_t) { return kName; }
const char * dev_description(ggml_backend_dev_t) { return "Hexagon stand-in computing on the CPU"; }

void dev_memory(ggml_backend_dev_t, size_t * free, size_t * total) {
    // sysconf returns -1 when a value is not available; the memory figure that depends on it is
    // then reported as 0. The product is computed as size_t, so it does not overflow a signed
    // long.
    const long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    *total = pages > 0 && page > 0 ? static_cast<size_t>(pages) * page : 0;
    *free = avail > 0 && page > 0 ? static_cast<size_t>(avail) * page : 0;
}

// Reported as a GPU because llama.cpp offloads layers to devices of that type.
enum ggml_backend_dev_type dev_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; }

void dev_props(ggml_backend_dev_t dev, ggml_backend_dev_props * props) {
    props->name = dev_name(dev);
    props->description = dev_description(dev);
    props->type = dev_type(dev);
    props->device_id = nullptr;
    dev_memory(dev, &props->memory_free, &props->memory_total);
    // These must agree with the interface tables, where the asynchronous, event, host-buffer and
    // host-pointer entries are null.
    props->caps = {/* async */ false, /* host_buffer */ false, /* buffer_from_host_ptr */ false, /* events */ false};
}

// The back-end returned belongs to the caller, who releases it through ggml_backend_free and so
// through backend_free. The parameter string is ignored.
ggml_backend_t dev_init(ggml_backend_dev_t dev, const char *) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) return nullptr;
    auto * ctx = new (std::nothrow) HtpBackend{cpu};
    auto * backend = ctx ? new (std::nothrow) ggml_backend{htp_guid(), kBackendIface, dev, ctx} : nullptr;
    // Reached when either allocation failed. ctx may be null here, which delete accepts, and it
    // has no destructor that frees the CPU back-end, hence the separate call.
    if (!backend) {
        delete ctx;
        ggml_backend_free(cpu);
        return nullptr;
    }
    return backend;
}

ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t) { return htp_buft(); }

bool dev_supports_op(ggml_backend_dev_t, const ggml_tensor * op) {
    // The CPU does the work, so its device decides which operations HTP0 can accept.
    return ggml_backend_dev_supports_op(cpu_device(), op);
}

bool dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) { return buft == htp_buft(); }

const ggml_backend_device_i kDeviceIface = {
    /* .get_name             = */ dev_name,
    /* .get_description      = */ dev_description,
    /* .get_memory           = */ dev_memory,
    /* .get_type             = */ dev_type,
    /* .get_props            = */ dev_props,
    /* .init_backend         = */ dev_init,
    /* .get_buffer_type      = */ dev_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ nullptr,
    /* .supports_op          = */ dev_supports_op,
    /* .supports_buft        = */ dev_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// --- registry --------------------------------------------------------------------------------------

const char * reg_name(ggml_backend_reg_t) { return "HTP"; }
size_t reg_count(ggml_backend_reg_t) { return 1; }
ggml_backend_dev_t reg_device(ggml_backend_reg_t, size_t index);

// Callers must cast the pointer back to the exact signature of the function. A name not listed
// gives null, which means that the entry point does not exist.
void * reg_proc(ggml_backend_reg_t, const char * name) {
    if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) return reinterpret_cast<void *>(set_n_threads);
    if (std::strcmp(name, "ydrela_htp_compute_count") == 0) return reinterpret_cast<void *>(compute_count);
    if (std::strcmp(name, "ydrela_htp_last_n_threads") == 0) return reinterpret_cast<void *>(last_n_threads);
    return nullptr;
}

const ggml_backend_reg_i kRegIface = {reg_name, reg_count, reg_device, reg_proc};

// The three static objects refer to one another by address: the device to the registry, the buffer
// type to the device. They live as long as the library, so nothing frees them. ggml compares the
// API version on loading and refuses a library that differs.
ggml_backend_reg g_reg = {GGML_BACKEND_API_VERSION, kRegIface, nullptr};
ggml_backend_device g_dev = {kDeviceIface, &g_reg, nullptr};
// The two null entries are the maximum size and the per-tensor allocation size, for which ggml
// uses its defaults: no limit, and the tensor's own byte count.
ggml_backend_buffer_type g_buft = {
    {buft_name, buft_alloc, buft_alignment, nullptr, nullptr, buft_is_host}, &g_dev, nullptr};

ggml_backend_buffer_type * htp_buft() { return &g_buft; }

ggml_backend_dev_t reg_device(ggml_backend_reg_t, size_t index) { return index == 0 ? &g_dev : nullptr; }

}  // namespace

// ggml_backend_load finds this function by its name in the library, so it needs C linkage and
// default visibility.
extern "C" __attribute__((visibility("default"))) ggml_backend_reg_t ggml_backend_init(void) { return &g_reg; }
