/*
 * Hands control to the window layer's run; if that returns, the process exits with status 0.
 */
#include "window/startup_run.hpp"

int main() { vantorel::window::run(); }
