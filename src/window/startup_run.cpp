// The last steps of start-up: the context on its own thread, then the window
// layer. Kept with the window layer so that only the program links it.
#include "window/startup_run.hpp"

#include "program/command_table.hpp"
#include "program/startup.hpp"

#include "context/config.hpp"
#include "program/exit.hpp"
#include "window/run_app.hpp"
#include "util/log.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace vantorel::window {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<assets::FrontendAssets> assets;
    std::optional<util::Expected<context::AppContext>> result;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result.emplace(context::run::inner(std::move(*job->assets), program::command_names()));
    } catch (...) {
        // Left empty: the caller reports the failed creation.
    }
    return nullptr;
}

[[noreturn]] void context_failed() {
    util::log_line("[vantorel] the generated application context failed during its creation");
    std::_Exit(101);
}

// The context is built on a thread of its own with a large stack; the main
// thread waits for it.
context::AppContext build_context_on_thread(assets::FrontendAssets assets) {
    ContextJob job;
    job.assets.emplace(std::move(assets));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) runtime::fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(thread, "context-create");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) context_failed();
    return std::move(**job.result);
}

}  // namespace

void run() {
    shell::Builder builder = program::prepare_builder();
    // 8. The generated context, with the embedded front end moved into it.
    context::AppContext context = build_context_on_thread(assets::embedded_frontend_assets());
    // 9-10. The application and its event loop, with the exit clean-up.
    builder.run_event_handler = program::exit_cleanup;
    run_app(std::move(builder), std::move(context));
}

}  // namespace vantorel::window
