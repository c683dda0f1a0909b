/*
 * Turns the shell's terminal stream into a GInputStream that WebKit can read as a response body.
 * An asynchronous read either completes at once from the queued bytes or is parked as a GTask in
 * BodyState. A wake from the terminal stream then starts a short timer on the main loop, which
 * tries the parked read again. Cancelling takes the same path through fill_waiting_read, and
 * finalizing the body closes its stream.
 */
#include "window/stream_body.hpp"

#include "window/main_thread.hpp"

#include <cstdint>

namespace vantorel::window {

namespace {

constexpr guint kGatherMs = 1;

// What a body's reads share with the wakes posted for them, which may
// arrive after the body is gone.
struct BodyState {
    shell::TerminalStream* stream = nullptr;
    std::uint64_t id = 0;
    // Cleared in finalize. Holding a BodyState is not proof that the body still exists, because a
    // posted cancel task may keep the state a little longer.
    bool alive = true;
    GTask* task = nullptr;  // the read waiting for bytes
    // The reader's own memory, valid only until its task completes.
    void* buffer = nullptr;
    gsize count = 0;
    gulong cancel_handler = 0;
    GCancellable* cancellable = nullptr;
};

void fill_waiting_read(BodyState& state);

}  // namespace

}  // namespace vantorel::window

// GObject boilerplate, outside the namespaces so the type's names stay C's.
struct VantorelStreamBody {
    // Must stay the first member: the casts between GInputStream and this struct rely on both
    // starting at the same address.
    GInputStream parent;
    // GObject allocates the instance as zeroed memory and runs no C++ constructor, so the
    // shared_ptr sits behind a plain pointer, created in init and deleted in finalize.
    std::shared_ptr<vantorel::window::BodyState>* state;
};

struct VantorelStreamBodyClass {
    GInputStreamClass parent_class;
};

static gpointer vantorel_stream_body_parent_class = nullptr;
static void vantorel_stream_body_class_init(gpointer klass, gpointer);
static void vantorel_stream_body_init(GTypeInstance* instance, gpointer);

static GType vantorel_stream_body_get_type() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_INPUT_STREAM, "VantorelStreamBody", sizeof(VantorelStreamBodyClass), vantorel_stream_body_class_init,
        sizeof(VantorelStreamBody), vantorel_stream_body_init, static_cast<GTypeFlags>(0));
    return type;
}

namespace vantorel::window {

namespace {

BodyState& body_state_of(GInputStream* stream) {
    return **reinterpret_cast<VantorelStreamBody*>(stream)->state;
}

// Must not run inside the cancel handler itself: g_cancellable_disconnect waits for a running
// handler to end and would deadlock. The disconnect comes before the unref, while the cancellable
// is surely still there.
void drop_body_cancel(BodyState& state) {
    if (state.cancellable && state.cancel_handler)
        g_cancellable_disconnect(state.cancellable, state.cancel_handler);
    state.cancel_handler = 0;
    if (state.cancellable) g_object_unref(state.cancellable);
    state.cancellable = nullptr;
}

// The task is taken out of the state and the cancel hook dropped before the result is returned,
// because g_task_return_* may run the callback directly, and that callback may start the next
// read. Takes ownership of `error`.
void finish_body_task(BodyState& state, gssize n, GError* error) {
    GTask* task = std::exchange(state.task, nullptr);
    drop_body_cancel(state);
    if (error) g_task_return_error(task, error);
    else g_task_return_int(task, n);
    g_object_unref(task);
}

// The waiting read takes what is queued; with nothing queued it waits for
// the next wake.
void fill_waiting_read(BodyState& state) {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (!state.task) return;
    if (state.cancellable && g_cancellable_is_cancelled(state.cancellable)) {
        finish_body_task(state, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled"));
        return;
    }
    const auto got = state.stream->read(state.id, static_cast<char*>(state.buffer), state.count);
    // Zero bytes complete a read only once the stream has ended, since 0 means end of stream to
    // the reader. With 300 bytes got the read finishes with 300; with 0 and not ended it stays
    // parked.
    if (got.bytes == 0 && !got.ended) return;
    finish_body_task(state, static_cast<gssize>(got.bytes), nullptr);
}

void body_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    BodyState& state = body_state_of(stream);
    GTask* task = g_task_new(stream, cancellable, callback, data);
    if (state.task) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is pending");
        g_object_unref(task);
        return;
    }
    state.task = task;
    state.buffer = buffer;
    state.count = count;
    if (cancellable) {
        state.cancellable = G_CANCELLABLE(g_object_ref(cancellable));
        // Cancelled on the main thread, where WebKit drops the load.
        auto* shared = new std::shared_ptr<BodyState>(*reinterpret_cast<VantorelStreamBody*>(stream)->state);
        // An already cancelled cancellable runs the handler during this call and yields 0 as its
        // id, so there is nothing to disconnect later. The posted task takes its own share, as
        // disconnecting deletes `shared`.
        state.cancel_handler = g_cancellable_connect(
            cancellable, G_CALLBACK(+[](GCancellable*, gpointer p) {
                auto held = *static_cast<std::shared_ptr<BodyState>*>(p);
                on_main_thread([held] {
                    if (held->alive) fill_waiting_read(*held);
                });
            }),
            shared, +[](gpointer p) { delete static_cast<std::shared_ptr<BodyState>*>(p); });
    }
    // Tried at once: a wake that came while no read was parked did nothing, so bytes queued
    // earlier would otherwise wait for the next wake.
    fill_waiting_read(state);
}

gssize body_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// Never blocks: what is queued, or "would block".
gssize body_read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    BodyState& state = body_state_of(stream);
    const auto got = state.stream->read(state.id, static_cast<char*>(buffer), count);
    if (got.bytes == 0 && !got.ended) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "nothing queued");
        return -1;
    }
    return static_cast<gssize>(got.bytes);
}

}  // namespace

}  // namespace vantorel::window

static void vantorel_stream_body_finalize(GObject* object) {
    auto* self = reinterpret_cast<VantorelStreamBody*>(object);
    auto& state = **self->state;
    // Set first, so that a cancel task still holding the state does nothing from here on. Deleting
    // the pointer below drops only this body's share, and the parent's finalize runs last.
    state.alive = false;
    if (state.task) vantorel::window::finish_body_task(state, 0, nullptr);
    // The page no longer reads it: what it held is settled.
    state.stream->close(state.id);
    delete self->state;
    G_OBJECT_CLASS(vantorel_stream_body_parent_class)->finalize(object);
}

static void vantorel_stream_body_class_init(gpointer klass, gpointer) {
    vantorel_stream_body_parent_class = g_type_class_peek_parent(klass);
    G_OBJECT_CLASS(klass)->finalize = vantorel_stream_body_finalize;
    auto* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = vantorel::window::body_read_now;
    // The default read_async of GInputStream would run read_fn on a worker thread; this override
    // keeps the reads on the main thread.
    input->read_async = vantorel::window::body_read_async;
    input->read_finish = vantorel::window::body_read_finish;
}

static void vantorel_stream_body_init(GTypeInstance* instance, gpointer) {
    auto* self = reinterpret_cast<VantorelStreamBody*>(instance);
    self->state = new std::shared_ptr<vantorel::window::BodyState>(std::make_shared<vantorel::window::BodyState>());
}

namespace vantorel::window {

GInputStream* open_terminal_stream_body(shell::TerminalStream& stream) {
    VANTOREL_ASSERT_MAIN_THREAD();
    auto* body = static_cast<VantorelStreamBody*>(g_object_new(vantorel_stream_body_get_type(), nullptr));
    std::shared_ptr<BodyState> state = *body->state;
    // Set before open, because a wake leads to a read through this pointer. The id is stored only
    // after open returns, which is soon enough: the wake's timer cannot fire until this function
    // has given the main thread back to the loop.
    state->stream = &stream;
    std::weak_ptr<BodyState> weak = state;
    // The waiting read completes a moment after the first frame, with what
    // came meanwhile: each completion is one message to the page's process
    // and one chunk for its script, whatever its size.
    state->id = stream.open([weak] {
        // The timer is attached to the default main context, so the read completes on the main
        // thread whichever thread calls the wake. The weak pointer keeps neither a pending timer
        // nor the stream's callback from letting the state go.
        auto* held = new std::weak_ptr<BodyState>(weak);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kGatherMs,
            +[](gpointer p) -> gboolean {
                if (auto s = static_cast<std::weak_ptr<BodyState>*>(p)->lock(); s && s->alive) fill_waiting_read(*s);
                return G_SOURCE_REMOVE;
            },
            held, +[](gpointer p) { delete static_cast<std::weak_ptr<BodyState>*>(p); });
    });
    return G_INPUT_STREAM(body);
}

}  // namespace vantorel::window
