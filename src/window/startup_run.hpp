#pragma once
// The program's entry: start-up, the context, then the window layer's loop.

namespace vantorel::window {

[[noreturn]] void run();

}  // namespace vantorel::window
