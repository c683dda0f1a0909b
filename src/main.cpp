#include "shell/gtk/startup_run.hpp"

int main() { vantorel::shell::run(); }
